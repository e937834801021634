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
// stretches, a portfolio's equal weights) is that one curve, named as the
// per-bar series of a backtest.
Rcpp::List buyAndHoldSeries(ConstArray<double> prices, double capital, bool relative) {
    const std::size_t n = prices.size();
    Rcpp::NumericVector returns = newDoubles(n), equity = newDoubles(n),
                        drawdown = newDoubles(n);
    buyAndHold(prices, capital, relative,
               LedgerBars{viewOf(returns), viewOf(equity), viewOf(drawdown)});
    Rcpp::List out(allocGuarded<VECSXP>(3));
    SET_VECTOR_ELT(out, 0, returns);
    SET_VECTOR_ELT(out, 1, equity);
    SET_VECTOR_ELT(out, 2, drawdown);
    // The names allocate: under unwind protection, with R's C API only.
    Rcpp::unwindProtect([&] {
        static const char* const names[] = {"returns", "equity", "drawdown"};
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
        for (int i = 0; i < 3; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        Rf_setAttrib(out, R_NamesSymbol, nm);
        UNPROTECT(1);
        return R_NilValue;
    });
    return out;
}

Rcpp::List buyAndHoldInterface(SEXP prices, double capital, bool relative) {
    if (!(std::isfinite(capital) && capital > 0)) {
        throw std::invalid_argument("`capital` is " + std::to_string(capital) +
                                    ", not a finite number above 0");
    }
    const DoubleInput priceIn(barSeries("prices", prices));
    return buyAndHoldSeries(priceIn.view(), capital, relative);
}

}  // namespace vostrel
