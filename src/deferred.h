// Results that are made only when first read: R double vectors of one
// ALTREP class that keep what they are computed from and compute
// themselves, once, the first time their data are asked for, then let go of
// their sources. To R they are ordinary double vectors: identical() and
// serialisation read their values, and a copy or a change is an ordinary
// vector. backtest() defers its close, buy-and-hold series and drawdown,
// the portfolio its value matrix.
#ifndef VOSTREL_DEFERRED_H
#define VOSTREL_DEFERRED_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cstddef>

namespace vostrel {

// What a deferred vector holds: the close of the bars, the returns, equity
// or drawdown of the account that buys and holds them, the drawdown of an
// equity curve, or the value matrix of a portfolio.
enum DeferredKind : int {
    kDeferredClose = 0,
    kDeferredReturns = 1,
    kDeferredEquity = 2,
    kDeferredDrawdown = 3,
    kDeferredCurveDrawdown = 4,
    kDeferredPortfolioValue = 5
};

// Registers the class; called once as the package loads.
void registerDeferredSeries(DllInfo* dll);

// The deferred series `kind` of the n closes (or, for
// kDeferredCurveDrawdown, equities) at element `offset` of the double vector
// `prices` (kept alive by the series), with the capital and the mode of the
// account.
SEXP deferredSeries(DeferredKind kind, SEXP prices, std::size_t offset, std::size_t n,
                    double capital, bool relative);

// The deferred value matrix (without its dimensions) of the `n` elements
// that fillPortfolioValue() writes from `parts`.
SEXP deferredPortfolioValue(SEXP parts, std::size_t n);

// Writes the value matrix of a portfolio from `parts` to `out`
// (portfolio.cpp). R's C API only: it runs inside R's own reads.
void fillPortfolioValue(SEXP parts, double* out);

}  // namespace vostrel

#endif
