// Interface functions of the series utilities and the Laguerre indicators.
#ifndef VOSTREL_SERIES_H
#define VOSTREL_SERIES_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::NumericVector locfInterface(SEXP series, double missingValue);
double leadingNAs(SEXP series);
Rcpp::NumericVector laguerreFilterInterface(SEXP series, double gamma);
Rcpp::NumericVector laguerreRSIInterface(SEXP series, double gamma);

}  // namespace vostrel

#endif
