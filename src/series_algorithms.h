// Series utilities and Laguerre indicators on plain arrays.
#ifndef VOSTREL_SERIES_ALGORITHMS_H
#define VOSTREL_SERIES_ALGORITHMS_H

#include <cstddef>

#include "arrays.h"
#include "interrupts.h"

namespace vostrel {

// Carries the last observation forward over the entries marked missing.
// `in` and `out` have equal length: each entry is compared with the entry
// before it as it stands in `out`, so a carried value is carried on. Reading
// from the argument and writing the result in the same pass saves a
// separate copy.
//
// NA mode (missingValue is R's NA): only R's NA is missing; any other NaN is
// an observation and is carried like one. Marker mode: an entry equal to
// missingValue is missing, and an R NA before it stops the carrying.
inline void locf(ConstArray<double> in, ArrayView<double> out, double missingValue,
                 InterruptPoll& poll) {
    const std::size_t n = in.size();
    if (n == 0) return;
    // `prev` is out[i - 1] as it stands, kept in a register.
    double prev = in[0];
    out[0] = prev;
    if (isRNA(missingValue)) {
        for (std::size_t i = 1; i < n; ++i) {
            double x = in[i];
            if (x != x && isRNA(x) && !isRNA(prev)) x = prev;
            out[i] = x;
            prev = x;
            poll();
        }
    } else {
        for (std::size_t i = 1; i < n; ++i) {
            double x = in[i];
            if (x == missingValue && !isRNA(prev)) x = prev;
            out[i] = x;
            prev = x;
            poll();
        }
    }
}

// Number of entries before the first one that is not R's NA.
inline double countLeadingNAs(ConstArray<double> series, InterruptPoll& poll) {
    std::size_t i = 0;
    while (i < series.size() && isRNA(series[i])) {
        ++i;
        poll();
    }
    return static_cast<double>(i);
}

// The four-stage Laguerre recursion, one bar at a time. Every stage starts
// at 0 and stage s first moves on bar s + 1, so bar 0 leaves all stages at 0
// and the input of bar 0 is never read. Only the previous bar's stages are
// needed, which gives the same bits as keeping four arrays of n values.
class LaguerreStages {
public:
    explicit LaguerreStages(double gamma) : g_(gamma), oneMinusG_(1 - gamma) {}

    // Advances to bar k (k = 1, 2, ... in order) with input x.
    void step(std::size_t k, double x) {
        const double p0 = l0_, p1 = l1_, p2 = l2_;
        l0_ = oneMinusG_ * x + g_ * p0;
        if (k >= 2) l1_ = (-g_ * l0_ + p0) + g_ * p1;
        if (k >= 3) l2_ = (-g_ * l1_ + p1) + g_ * p2;
        if (k >= 4) l3_ = (-g_ * l2_ + p2) + g_ * l3_;
    }

    double l0() const { return l0_; }
    double l1() const { return l1_; }
    double l2() const { return l2_; }
    double l3() const { return l3_; }

private:
    double g_, oneMinusG_;
    double l0_ = 0.0, l1_ = 0.0, l2_ = 0.0, l3_ = 0.0;
};

inline double laguerreFilterValue(const LaguerreStages& s) {
    return (2 * s.l1() + s.l0() + 2 * s.l2() + s.l3()) / 6;
}

// Laguerre RSI of one bar: the share of upward steps between neighbouring
// stages. A sum of 0 (all stages equal) gives 0; a NaN sum means missing
// input at or before this bar and gives R's NA rather than a reading of 0,
// which would look maximally oversold.
inline double laguerreRSIValue(const LaguerreStages& s) {
    double cu = 0.0, cd = 0.0;
    if (s.l0() > s.l1()) cu = s.l0() - s.l1(); else cd = s.l1() - s.l0();
    if (s.l1() > s.l2()) cu += s.l1() - s.l2(); else cd += s.l2() - s.l1();
    if (s.l2() > s.l3()) cu += s.l2() - s.l3(); else cd += s.l3() - s.l2();
    const double d = cd + cu;
    if (d > 0) return cu / d;
    if (d != d) return rNA();
    return 0.0;
}

// `out` has the length of `series`; every element is assigned. Series
// shorter than four bars run the start of the recursion on the bars they
// have.
template <class Value>
inline void laguerreRun(ConstArray<double> series, double gamma, ArrayView<double> out,
                        Value value, InterruptPoll& poll) {
    const std::size_t n = series.size();
    if (n == 0) return;
    LaguerreStages stages(gamma);
    out[0] = value(stages);
    for (std::size_t k = 1; k < n; ++k) {
        stages.step(k, series[k]);
        out[k] = value(stages);
        poll();
    }
}

inline void laguerreFilter(ConstArray<double> series, double gamma, ArrayView<double> out,
                           InterruptPoll& poll) {
    laguerreRun(series, gamma, out, laguerreFilterValue, poll);
}

inline void laguerreRSI(ConstArray<double> series, double gamma, ArrayView<double> out,
                        InterruptPoll& poll) {
    laguerreRun(series, gamma, out, laguerreRSIValue, poll);
}

}  // namespace vostrel

#endif
