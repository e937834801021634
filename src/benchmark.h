// Interface function of the buy-and-hold benchmark of a price series.
#ifndef VOSTREL_BENCHMARK_H
#define VOSTREL_BENCHMARK_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::List buyAndHoldInterface(SEXP prices, double capital, bool relative);

}  // namespace vostrel

#endif
