// Interface function of backtest() in one native call.
#ifndef VOSTREL_BACKTEST_H
#define VOSTREL_BACKTEST_H

#include <Rcpp.h>

namespace vostrel {

SEXP backtestInterface(SEXP ohlc, SEXP indicator, SEXP caps, SEXP levels, SEXP execution,
                       SEXP columns, SEXP labels);

}  // namespace vostrel

#endif
