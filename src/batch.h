// Interface function of the batch of level sets over one trade list.
#ifndef VOSTREL_BATCH_H
#define VOSTREL_BATCH_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::List batchBacktestInterface(SEXP ohlc, SEXP trades, SEXP levels, SEXP settings,
                                  int threads);

}  // namespace vostrel

#endif
