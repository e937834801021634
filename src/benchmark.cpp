#include "benchmark.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "boundary.h"
#include "ledger_algorithms.h"

namespace vostrel {

// The account of `capital` that holds `prices` from the first bar to the
// last, by the same buyAndHold() that books backtest()'s benchmark in the
// ledger, so that every benchmark (a user's, a walk-forward's stitched
// stretches, a portfolio's equal weights) is that one curve: the returns,
// the equity and the drawdown, named as in a backtest.
Rcpp::List buyAndHoldInterface(SEXP prices, double capital, bool relative) {
    if (!(std::isfinite(capital) && capital > 0)) {
        throw std::invalid_argument("`capital` is " + std::to_string(capital) +
                                    ", not a finite number above 0");
    }
    const DoubleInput priceIn(barSeries("prices", prices));
    const std::size_t n = priceIn.size();
    Rcpp::NumericVector returns = newDoubles(n), equity = newDoubles(n),
                        drawdown = newDoubles(n);
    buyAndHold(priceIn.view(), capital, relative,
               LedgerBars{viewOf(returns), viewOf(equity), viewOf(drawdown)});
    return Rcpp::List::create(Rcpp::Named("returns") = returns, Rcpp::Named("equity") = equity,
                              Rcpp::Named("drawdown") = drawdown);
}

}  // namespace vostrel
