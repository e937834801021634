// Interface functions of signal detection and the trade duration cap.
#ifndef VOSTREL_SIGNALS_H
#define VOSTREL_SIGNALS_H

#include <Rcpp.h>

namespace vostrel {

// `thresholds` must have the length of `prices`; each list element has that length too.
Rcpp::List zigZagInterface(SEXP prices, SEXP thresholds, bool relative);
Rcpp::NumericVector indicatorFromTrendlineInterface(SEXP prices, SEXP distances);
// When both entries are true on a flat bar, long wins.
Rcpp::NumericVector constructIndicatorInterface(SEXP enterLong, SEXP exitLong,
                                                SEXP enterShort, SEXP exitShort);
// With `minLong` 0 and `maxLong` 3, the fourth and later bars of a long run become 0.
Rcpp::NumericVector capTradeDurationInterface(SEXP indicator, int minShort, int minLong,
                                              int maxShort, int maxLong,
                                              bool discardOverridden);

}  // namespace vostrel

#endif
