// Interface functions of backtest(): the test of its settings' common case
// and the whole run in one native call.
#ifndef VOSTREL_BACKTEST_H
#define VOSTREL_BACKTEST_H

#include <Rcpp.h>

namespace vostrel {

SEXP backtestInterface(SEXP ohlc, SEXP indicator, SEXP caps, SEXP levels, SEXP execution,
                       SEXP columns, SEXP labels);

// The settings `values` of backtest() checked as `bounds` says, or NULL when
// one of them is not of the common kind that this test takes.
SEXP settingsFastInterface(SEXP values, SEXP bounds);

}  // namespace vostrel

#endif
