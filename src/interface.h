// What the interface functions share: read-only views of R vectors after
// Rcpp's conversions, results allocated as R vectors that the algorithms
// write into, and the bound checks that stand between R and the algorithms.
#ifndef VOSTREL_INTERFACE_H
#define VOSTREL_INTERFACE_H

#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "arrays.h"

namespace vostrel {

// An R argument read as an array of RTYPE. A vector that already has the
// type is read in place; any other atomic vector is coerced by Rcpp into a
// new R object that this holder keeps alive; anything else fails with Rcpp's
// not_compatible error. The argument itself is never written.
// R's coercion and allocation can raise an R error (a coercion warning that
// options(warn = 2) turns into one, memory that runs out). Run bare, that
// error would longjmp over the C++ frames of the call: their destructors
// would not run, and every argument already held would stay preserved for
// the rest of the session. Under Rcpp::unwindProtect the error unwinds the
// C++ stack as an exception first and is resumed by the call frame.
template <int RTYPE>
inline SEXP coerceGuarded(SEXP x) {
    if (TYPEOF(x) == RTYPE) return x;
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return Rcpp::unwindProtect([x] { return Rf_coerceVector(x, RTYPE); });
    default:
        return x;  // Rcpp's own conversion rejects it with not_compatible
    }
}

template <int RTYPE>
inline SEXP allocGuarded(std::size_t n) {
    const R_xlen_t len = static_cast<R_xlen_t>(n);
    return Rcpp::unwindProtect([len] { return Rf_allocVector(RTYPE, len); });
}

// The element type R stores for RTYPE (int for logicals).
template <int RTYPE>
using Storage = typename Rcpp::traits::storage_type<RTYPE>::type;

template <int RTYPE>
class Input {
public:
    explicit Input(SEXP x) : vec_(coerceGuarded<RTYPE>(x)) {}
    ConstArray<Storage<RTYPE>> view() const {
        return ConstArray<Storage<RTYPE>>(vec_.begin(), size());
    }
    std::size_t size() const { return static_cast<std::size_t>(vec_.size()); }
    // The R object read, after coercion; its attributes (dimensions) are
    // those of the argument.
    SEXP object() const { return vec_; }

private:
    Rcpp::Vector<RTYPE> vec_;
};

using DoubleInput = Input<REALSXP>;
using IntInput = Input<INTSXP>;
// R stores logicals as ints; nonzero (NA included) is true.
using LogicalInput = Input<LGLSXP>;

// A fresh R vector of n elements for an algorithm to fill; it is not
// initialised, because every algorithm assigns every element.
inline Rcpp::NumericVector newDoubles(std::size_t n) {
    return Rcpp::NumericVector(allocGuarded<REALSXP>(n));
}
inline Rcpp::IntegerVector newInts(std::size_t n) {
    return Rcpp::IntegerVector(allocGuarded<INTSXP>(n));
}
template <int RTYPE>
inline ArrayView<Storage<RTYPE>> viewOf(Rcpp::Vector<RTYPE>& v) {
    return ArrayView<Storage<RTYPE>>(v.begin(), static_cast<std::size_t>(v.size()));
}

// Argument checks. Messages name the argument and the bad value the way an R
// user writes them: backticks, 1-based positions.

inline std::string argAt(const char* arg, std::size_t index0) {
    return std::string("`") + arg + "[" + std::to_string(index0 + 1) + "]`";
}

inline std::string intText(int value) {
    return value == kIntNA ? std::string("NA") : std::to_string(value);
}

// `arg` must hold at least `need` elements (the length of `ref`).
inline void requireLength(const char* arg, std::size_t have, const char* ref,
                          std::size_t need) {
    if (have < need) {
        throw std::invalid_argument(
            "`" + std::string(arg) + "` has " + std::to_string(have) +
            " elements, fewer than the " + std::to_string(need) + " of `" + ref + "`");
    }
}

// A 1-based bar number must lie between `lo` and `hi`; `what` names it as
// the user wrote it ("`entryBar`", "`entries[3]`").
inline void requireBarValue(const std::string& what, int value, long lo, long hi) {
    if (value == kIntNA || value < lo || value > hi) {
        throw std::out_of_range(what + " is " + intText(value) + ", outside the bars " +
                                std::to_string(lo) + " to " + std::to_string(hi));
    }
}

// Element `index0` of the bar-number vector `arg`.
inline void requireBar(const char* arg, std::size_t index0, int value, long lo, long hi) {
    requireBarValue(argAt(arg, index0), value, lo, hi);
}

}  // namespace vostrel

#endif
