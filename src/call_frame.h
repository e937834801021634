// The frame shared by every exported entry point: Rcpp's random-number scope,
// a result holder that keeps the result protected until the very end, and the
// translation of escaping C++ exceptions into R conditions. Entry points
// convert their scalar arguments inside the body, so that a bad scalar is
// reported through the same translation.
#ifndef VOSTREL_CALL_FRAME_H
#define VOSTREL_CALL_FRAME_H

#include <Rcpp.h>

namespace vostrel {

template <class Body>
SEXP callFrame(Body&& body) {
    BEGIN_RCPP
    // Declared before the scope so that it is destroyed after it: the scope
    // is left while the result is still protected, and the protection is
    // dropped only as the value is handed back.
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    result = body();
    return result;
    END_RCPP
}

// Scalar conversions: Rcpp's own, which insist on length one and coerce the
// other atomic types the way R does.
inline double asDouble(SEXP x) { return Rcpp::as<double>(x); }
inline int asInt(SEXP x) { return Rcpp::as<int>(x); }
inline bool asBool(SEXP x) { return Rcpp::as<bool>(x); }

}  // namespace vostrel

#endif
