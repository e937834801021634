#include "signals.h"

#include <stdexcept>

#include "interface.h"

namespace vostrel {

Rcpp::List zigZagInterface(SEXP, SEXP, bool) { throw std::logic_error("zigZag: not built yet"); }
Rcpp::NumericVector indicatorFromTrendlineInterface(SEXP, SEXP) { throw std::logic_error("trendline: not built yet"); }
Rcpp::NumericVector constructIndicatorInterface(SEXP, SEXP, SEXP, SEXP) { throw std::logic_error("constructIndicator: not built yet"); }
Rcpp::NumericVector capTradeDurationInterface(SEXP, int, int, int, int, bool) { throw std::logic_error("capTradeDuration: not built yet"); }

}  // namespace vostrel
