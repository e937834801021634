// Interface function of the bar-data check.
#ifndef VOSTREL_BAR_CHECKS_H
#define VOSTREL_BAR_CHECKS_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::IntegerVector checkBarsInterface(SEXP ohlc, bool positive);

}  // namespace vostrel

#endif
