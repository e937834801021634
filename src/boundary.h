// What the interface functions share: read-only views of R vectors, results
// allocated as R vectors that the algorithms write into, the bound checks
// that stand between R and the algorithms, and the interrupt check that
// long loops call.
#ifndef VOSTREL_BOUNDARY_H
#define VOSTREL_BOUNDARY_H

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "arrays.h"
#include "guards.h"
#include "interrupts.h"

namespace vostrel {

// An R argument read as an array of RTYPE. A vector that already has the
// type is read in place; any other atomic vector is coerced into a new R
// object that this holder keeps alive; anything else fails with Rcpp's
// not_compatible error. The argument itself is never written. The data
// pointer is taken once, under unwind protection (see guards.h), because
// for an ALTREP vector taking it runs code of the vector's class.
template <int RTYPE>
class Input {
public:
    explicit Input(SEXP x) : object_(Rcpp::r_cast<RTYPE>(coerceGuarded<RTYPE>(x))) {
        data_ = dataGuarded<RTYPE>(object_);
        size_ = static_cast<std::size_t>(lengthGuarded(object_));
    }
    ConstArray<Storage<RTYPE>> view() const {
        return ConstArray<Storage<RTYPE>>(data_, size_);
    }
    std::size_t size() const { return size_; }
    // The R object read, after coercion; its attributes (dimensions) are
    // those of the argument.
    SEXP object() const { return object_; }

private:
    Rcpp::RObject object_;
    const Storage<RTYPE>* data_ = nullptr;
    std::size_t size_ = 0;
};

using DoubleInput = Input<REALSXP>;
using IntInput = Input<INTSXP>;
// R stores logicals as ints; nonzero (NA included) is true.
using LogicalInput = Input<LGLSXP>;

// The bars of `ohlc`, a numeric matrix of at least four columns whose first
// four are the open, high, low and close, read where they lie (other atomic
// types are coerced by `prices`, which keeps the dimensions). R's
// dimensions are ints, so the rows always fit a bar number.
inline Bars barMatrix(const DoubleInput& prices) {
    const SEXP dim = Rf_getAttrib(prices.object(), R_DimSymbol);
    if (Rf_isNull(dim) || lengthGuarded(dim) != 2) throw Rcpp::not_a_matrix();
    const IntInput dimIn(dim);
    const std::size_t n = static_cast<std::size_t>(dimIn.view()[0]);
    const int columns = dimIn.view()[1];
    if (columns < 4) {
        throw std::invalid_argument("`ohlc` has " + std::to_string(columns) +
                                    " columns, fewer than the four of open, high, low "
                                    "and close");
    }
    const double* data = prices.view().data();
    return Bars{ConstArray<double>(data, n), ConstArray<double>(data + n, n),
                ConstArray<double>(data + 2 * n, n), ConstArray<double>(data + 3 * n, n)};
}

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
// user writes them: backticks, 1-based positions. Checks made once per
// element test first and build their message only on failure.

inline std::string argAt(const char* arg, std::size_t index0) {
    return std::string("`") + arg + "[" + std::to_string(index0 + 1) + "]`";
}

inline std::string intText(int value) {
    return value == kIntNA ? std::string("NA") : std::to_string(value);
}

// Bars are numbered with R's 32-bit integers, in the algorithms and in the
// results, so a series may have at most INT_MAX of them. The length is read
// before anything else of `x`: a longer vector is rejected before it is
// coerced or its memory touched (a compact sequence is never expanded).
constexpr R_xlen_t kMaxBars = INT_MAX;

inline void requireBarCount(const char* arg, R_xlen_t length) {
    if (length > kMaxBars) {
        throw std::invalid_argument("`" + std::string(arg) + "` has " +
                                    std::to_string(length) + " elements, more than the " +
                                    std::to_string(kMaxBars) +
                                    " bars that 32-bit bar numbers can count");
    }
}

// `x`, a per-bar series passed as `arg`, once its length has been checked.
inline SEXP barSeries(const char* arg, SEXP x) {
    requireBarCount(arg, lengthGuarded(x));
    return x;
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

[[noreturn]] inline void barOutOfRange(const std::string& what, int value, long lo, long hi) {
    throw std::out_of_range(what + " is " + intText(value) + ", outside the bars " +
                            std::to_string(lo) + " to " + std::to_string(hi));
}

inline bool barInRange(int value, long lo, long hi) {
    return value != kIntNA && value >= lo && value <= hi;
}

// A 1-based bar number must lie between `lo` and `hi`; `what` names it as
// the user wrote it ("`entryBar`").
inline void requireBarValue(const char* what, int value, long lo, long hi) {
    if (!barInRange(value, lo, hi)) barOutOfRange(what, value, lo, hi);
}

// Element `index0` of the bar-number vector `arg` ("`entries[3]`").
inline void requireBar(const char* arg, std::size_t index0, int value, long lo, long hi) {
    if (!barInRange(value, lo, hi)) barOutOfRange(argAt(arg, index0), value, lo, hi);
}

// The check that long loops pass to the algorithms (see interrupts.h): it
// asks R whether the user has pressed Ctrl-C and, if so, throws Rcpp's
// InterruptedException, which the call frame turns into R's interrupt
// condition once the C++ frames are gone.
// Element `name` of the named list `list`, the argument `arg`. Reading the
// names and the element allocates nothing and raises no R error.
inline SEXP listElement(SEXP list, const char* arg, const char* name) {
    if (TYPEOF(list) != VECSXP) {
        throw std::invalid_argument("`" + std::string(arg) + "` must be a named list");
    }
    const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) == STRSXP) {
        // The lengths read once, and the first letter compared before the
        // rest: the settings lists are read name by name on every call.
        const R_xlen_t k = std::min(Rf_xlength(list), Rf_xlength(names));
        for (R_xlen_t i = 0; i < k; ++i) {
            const char* at = CHAR(STRING_ELT(names, i));
            if (at[0] == name[0] && std::strcmp(at, name) == 0) return VECTOR_ELT(list, i);
        }
    }
    throw std::invalid_argument("`" + std::string(arg) + "` has no element `" + name + "`");
}

// Names `list` (an R list of k elements) with `names`; returns it.
inline SEXP named(SEXP list, const char* const* names, int k) {
    return Rcpp::unwindProtect([=] {
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
        for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        Rf_setAttrib(list, R_NamesSymbol, nm);
        UNPROTECT(1);
        return list;
    });
}

inline void checkInterrupt() { Rcpp::checkUserInterrupt(); }

inline InterruptPoll userInterrupts() { return InterruptPoll(&checkInterrupt); }

// Makes the list `list` a plain data frame of `rows` rows, with compact row
// names. R's C API only: for callers already under unwind protection.
inline void markDataFrame(SEXP list, R_xlen_t rows) {
    SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(rn)[0] = NA_INTEGER;
    INTEGER(rn)[1] = -static_cast<int>(rows);
    Rf_setAttrib(list, R_RowNamesSymbol, rn);
    SEXP cls = PROTECT(Rf_mkString("data.frame"));
    Rf_setAttrib(list, R_ClassSymbol, cls);
    UNPROTECT(2);
}

}  // namespace vostrel

#endif
