// Interface function of the shared ledger of a portfolio.
#ifndef VOSTREL_PORTFOLIO_H
#define VOSTREL_PORTFOLIO_H

#include <Rcpp.h>

#include "portfolio_algorithms.h"

namespace vostrel {

Rcpp::List portfolioLedgerInterface(SEXP bars, SEXP times, SEXP trades, SEXP costs,
                                    int nTimes, PortfolioSettings settings, SEXP account);

Rcpp::NumericVector portfolioBarScanInterface(SEXP ohlc, bool check, bool positive);

}  // namespace vostrel

#endif
