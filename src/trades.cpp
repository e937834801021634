#include "trades.h"

#include <stdexcept>

#include "interface.h"

namespace vostrel {

Rcpp::List tradesFromIndicatorInterface(SEXP) { throw std::logic_error("tradesFromIndicator: not built yet"); }
Rcpp::List processTradeInterface(SEXP, SEXP, SEXP, SEXP, int, int, int, double, double, double, int, double) { throw std::logic_error("processTrade: not built yet"); }
Rcpp::DataFrame processTradesInterface(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, double) { throw std::logic_error("processTrades: not built yet"); }
Rcpp::NumericVector calculateReturnsInterface(SEXP, SEXP, SEXP, SEXP, SEXP, bool) { throw std::logic_error("calculateReturns: not built yet"); }

}  // namespace vostrel
