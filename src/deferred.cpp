/*
 * Makes numeric R vectors whose values are computed only when first needed, by way of R's ALTREP.
 * deferredOf() stores the source data and a small numeric state; deferredValues() later picks the
 * computation by kind, keeps the result in data2 and releases the sources. The length and the
 * inspect method read the state alone, so they never trigger the computation.
 * registerDeferredSeries() has to run before any such vector is created, because it sets the class
 * that deferredOf() uses.
 */
#include "deferred.h"

#include <R_ext/Altrep.h>

#include <cstring>

#include "ledger_algorithms.h"

namespace vostrel {

namespace {

R_altrep_class_t deferredClass;

// data1 is list(sources, c(kind, offset, n, capital, relative)), the
// sources set to NULL once the values are made; data2 the values once made,
// NULL before.
enum StateField : int { kKind, kOffset, kLength, kCapital, kRelative, kFields };

// The state outlives the release of the sources, so the length can still be read after the values
// are made.
const double* stateOf(SEXP x) { return REAL(VECTOR_ELT(R_altrep_data1(x), 1)); }

R_xlen_t deferredLength(SEXP x) { return static_cast<R_xlen_t>(stateOf(x)[kLength]); }

// The values, made on the first call. Only R's C API and the algorithms,
// which do not throw, run here: R calls this from its own C code.
SEXP deferredValues(SEXP x) {
    SEXP values = R_altrep_data2(x);
    if (values != R_NilValue) return values;
    const double* state = stateOf(x);
    const std::size_t n = static_cast<std::size_t>(state[kLength]);
    // Protected until data2 holds it, since taking REAL() of an ALTREP source below may allocate.
    // If this allocation fails, nothing has changed yet and a later call can start again.
    values = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    const SEXP sources = VECTOR_ELT(R_altrep_data1(x), 0);
    double* out = REAL(values);
    const int kind = static_cast<int>(state[kKind]);
    if (kind == kDeferredPortfolioValue) {
        fillPortfolioValue(sources, out);
    } else {
        // The offset counts elements, not bytes: in a matrix of 100 rows, offset 300 is the start
        // of the fourth column.
        const double* close = REAL(sources) + static_cast<std::size_t>(state[kOffset]);
        if (kind == kDeferredClose) {
            if (n) std::memcpy(out, close, n * sizeof(double));
        } else if (kind == kDeferredCurveDrawdown) {
            equityDrawdown(ConstArray<double>(close, n), state[kCapital], state[kRelative] != 0,
                           ArrayView<double>(out, n));
        } else {
            const ArrayView<double> series(out, n);
            // Only the series asked for gets a view on the output; the other two stay as
            // default-constructed.
            LedgerBars bars;
            if (kind == kDeferredReturns) bars.returns = series;
            if (kind == kDeferredEquity) bars.equity = series;
            if (kind == kDeferredDrawdown) bars.drawdown = series;
            buyAndHold(ConstArray<double>(close, n), state[kCapital], state[kRelative] != 0,
                       bars);
        }
    }
    // From here on the early return above answers every call, which is why the sources can be
    // dropped next.
    R_set_altrep_data2(x, values);
    // What it was made from is no longer needed.
    SET_VECTOR_ELT(R_altrep_data1(x), 0, R_NilValue);
    UNPROTECT(1);
    return values;
}

// The writable flag is ignored: callers get the cached vector itself, so a write through the
// pointer shows in later reads.
void* deferredDataptr(SEXP x, Rboolean) { return REAL(deferredValues(x)); }

// Null tells R that no memory exists yet, without forcing the computation.
const void* deferredDataptrOrNull(SEXP x) {
    const SEXP values = R_altrep_data2(x);
    return values == R_NilValue ? nullptr : REAL(values);
}

// Reading a single element makes the whole series, as each value of a curve builds on earlier
// bars.
double deferredElt(SEXP x, R_xlen_t i) { return REAL(deferredValues(x))[i]; }

Rboolean deferredInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
    Rprintf(" vostrel deferred vector of kind %d (%s)\n", static_cast<int>(stateOf(x)[kKind]),
            R_altrep_data2(x) == R_NilValue ? "deferred" : "made");
    return TRUE;
}

SEXP deferredOf(int kind, SEXP sources, std::size_t offset, std::size_t n, double capital,
                bool relative) {
    // The allocations can raise an R error, which would otherwise jump past C++ destructors.
    return Rcpp::unwindProtect([&] {
        SEXP state = PROTECT(Rf_allocVector(REALSXP, kFields));
        REAL(state)[kKind] = kind;
        REAL(state)[kOffset] = static_cast<double>(offset);
        REAL(state)[kLength] = static_cast<double>(n);
        REAL(state)[kCapital] = capital;
        REAL(state)[kRelative] = relative ? 1 : 0;
        SEXP data1 = PROTECT(Rf_allocVector(VECSXP, 2));
        // Held by reference, which keeps the sources alive until the values are made.
        SET_VECTOR_ELT(data1, 0, sources);
        SET_VECTOR_ELT(data1, 1, state);
        SEXP out = R_new_altrep(deferredClass, data1, R_NilValue);
        UNPROTECT(2);
        return out;
    });
}

}  // namespace

void registerDeferredSeries(DllInfo* dll) {
    deferredClass = R_make_altreal_class("vostrel_deferred_series", "vostrel", dll);
    R_set_altrep_Length_method(deferredClass, deferredLength);
    R_set_altvec_Dataptr_method(deferredClass, deferredDataptr);
    R_set_altvec_Dataptr_or_null_method(deferredClass, deferredDataptrOrNull);
    R_set_altreal_Elt_method(deferredClass, deferredElt);
    R_set_altrep_Inspect_method(deferredClass, deferredInspect);
}

SEXP deferredSeries(DeferredKind kind, SEXP prices, std::size_t offset, std::size_t n,
                    double capital, bool relative) {
    return deferredOf(kind, prices, offset, n, capital, relative);
}

// `n` must equal the number of values fillPortfolioValue() writes, as that function gets only the
// parts and the output pointer. The offset, capital and relative flag are fillers that this kind
// never reads.
SEXP deferredPortfolioValue(SEXP parts, std::size_t n) {
    return deferredOf(kDeferredPortfolioValue, parts, 0, n, 0, true);
}

}  // namespace vostrel
