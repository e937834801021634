// Interface function of the money ledger of a trade list.
#ifndef VOSTREL_LEDGER_H
#define VOSTREL_LEDGER_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::List backtestLedgerInterface(SEXP ohlc, SEXP trades, SEXP settings);

}  // namespace vostrel

#endif
