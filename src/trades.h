// Interface functions of trade simulation.
#ifndef VOSTREL_TRADES_H
#define VOSTREL_TRADES_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::List tradesFromIndicatorInterface(SEXP indicator);
Rcpp::List processTradeInterface(SEXP open, SEXP high, SEXP low, SEXP close, int entryBar,
                                 int exitBar, int position, double stopLoss,
                                 double stopTrailing, double profitTarget, int maxDuration,
                                 double tickSize);
// The trade table as a data frame (base R's own as.data.frame).
Rcpp::List processTradesInterface(SEXP ohlc, SEXP entries, SEXP exits, SEXP positions,
                                  SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                  SEXP maxDuration, double tickSize);
// The levels `distance` from each of `prices` on the tick `tickSize`
// (`mirror`: the ledger's rule for negative prices).
Rcpp::NumericVector tradeLevelsInterface(double distance, SEXP prices, double tickSize,
                                         bool mirror);
Rcpp::NumericVector calculateReturnsInterface(SEXP prices, SEXP entries, SEXP exits,
                                              SEXP positions, SEXP exitPrices, bool absolute);

}  // namespace vostrel

#endif
