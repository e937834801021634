// Plain array views and R's missing-value conventions. No R headers, so that
// the algorithms, which include only this and their own headers, can be
// compiled on their own.
#ifndef VOSTREL_ARRAYS_H
#define VOSTREL_ARRAYS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vostrel {

// A contiguous run of elements that the caller owns. The algorithms read
// R's own vector memory through these views, so a double vector reaches them
// without a copy and a result is written straight into the R vector that
// will be returned.
template <class T>
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(T* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    T* data() const { return data_; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <class T>
using ConstArray = ArrayView<const T>;

// The four price series of a set of bars, read at the same bar numbers.
struct Bars {
    ConstArray<double> open;
    ConstArray<double> high;
    ConstArray<double> low;
    ConstArray<double> close;
};

// R's numeric NA is a NaN whose low 32-bit word is 1954; every other NaN is
// an ordinary value to R's NA test. The pattern is spelt out here so that the
// algorithms need no R headers.
inline bool isRNA(double x) {
    if (!std::isnan(x)) return false;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0xFFFFFFFFu) == 1954u;
}

inline double rNA() {
    const std::uint64_t bits = 0x7FF00000000007A2u;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// R's integer NA is the most negative 32-bit integer.
constexpr std::int32_t kIntNA = std::numeric_limits<std::int32_t>::min();

}  // namespace vostrel

#endif
