// The frame shared by every exported entry point: a result holder that keeps
// the result protected until the very end, and the translation of escaping
// C++ exceptions into R conditions. Entry points
// convert their scalar arguments inside the body, so that a bad scalar is
// reported through the same translation.
#ifndef VOSTREL_CALL_FRAME_H
#define VOSTREL_CALL_FRAME_H

#include <Rcpp.h>

#include "guards.h"

namespace vostrel {

// No entry point draws R's random numbers, so the frame opens no Rcpp
// random-number scope: leaving one writes `.Random.seed` anew (2.5 KB) on
// every call, the larger part of what a small backtest() allocates. An
// entry point that draws them would open its own.
template <class Body>
SEXP callFrame(Body&& body) {
    BEGIN_RCPP
    // Held until the very end: the protection is dropped only as the value
    // is handed back.
    Rcpp::RObject result;
    result = body();
    return result;
    END_RCPP
}

// Scalar conversions: Rcpp's own rules, which insist on length one and
// coerce the other atomic types the way R does. A single value of another
// atomic type is coerced first, and the value is read, under unwind
// protection (see guards.h), so that an R error inside the coercion or inside
// an ALTREP class unwinds the frame, the random-number scope included, before
// it reaches R. What Rcpp rejects (a wrong length, a type that is not atomic)
// is handed to Rcpp for its error.
template <class T, int RTYPE>
inline T asScalar(SEXP x) {
    if (lengthGuarded(x) != 1) return Rcpp::as<T>(x);  // Rcpp reports the length
    Rcpp::Shield<SEXP> v(coerceGuarded<RTYPE>(x));
    if (TYPEOF(v) != RTYPE) return Rcpp::as<T>(v);  // Rcpp reports the type
    return Rcpp::internal::caster<Storage<RTYPE>, T>(*dataGuarded<RTYPE>(v));
}
inline double asDouble(SEXP x) { return asScalar<double, REALSXP>(x); }
inline int asInt(SEXP x) { return asScalar<int, INTSXP>(x); }
inline bool asBool(SEXP x) { return asScalar<bool, LGLSXP>(x); }

}  // namespace vostrel

#endif
