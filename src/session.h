// Interface functions of the trading sessions (session_algorithms.h).
#ifndef VOSTREL_SESSION_H
#define VOSTREL_SESSION_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::IntegerVector sessionBarCodesInterface(SEXP times, SEXP steps, SEXP offsets,
                                             double start, double end);
Rcpp::List barStepsInterface(SEXP times, double threshold);

}  // namespace vostrel

#endif
