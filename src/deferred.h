// Per-bar series of a backtest that are made only when first read: R
// vectors of an ALTREP class that keep the bars they are computed from and
// compute themselves, once, the first time their data are asked for. To R
// they are ordinary double vectors: identical() and serialisation read
// their values, and a copy or a change is an ordinary vector.
#ifndef VOSTREL_DEFERRED_H
#define VOSTREL_DEFERRED_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cstddef>

namespace vostrel {

// What a deferred series holds: the close of the bars, the returns, equity
// or drawdown of the account that buys and holds them, or the drawdown of
// an equity curve.
enum DeferredKind : int {
    kDeferredClose = 0,
    kDeferredReturns = 1,
    kDeferredEquity = 2,
    kDeferredDrawdown = 3,
    kDeferredCurveDrawdown = 4
};

// Registers the class; called once as the package loads.
void registerDeferredSeries(DllInfo* dll);

// The deferred series `kind` of the n closes (or, for
// kDeferredCurveDrawdown, equities) at element `offset` of the double vector
// `prices` (kept alive by the series), with the capital and the mode of the
// account.
SEXP deferredSeries(DeferredKind kind, SEXP prices, std::size_t offset, std::size_t n,
                    double capital, bool relative);

}  // namespace vostrel

#endif
