// Interface functions of the buy-and-hold benchmark of a price series.
#ifndef VOSTREL_BENCHMARK_H
#define VOSTREL_BENCHMARK_H

#include <Rcpp.h>

#include "arrays.h"

namespace vostrel {

// The curve of buy and hold of `prices` as R reads a benchmark: a list of
// `returns`, `equity` and `drawdown`.
Rcpp::List buyAndHoldSeries(ConstArray<double> prices, double capital, bool relative);

Rcpp::List buyAndHoldInterface(SEXP prices, double capital, bool relative);

}  // namespace vostrel

#endif
