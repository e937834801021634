/*
 * Bridges R vectors to the plain-array series routines, which write their results straight into a
 * newly allocated vector of the input's length.
 */
#include "series.h"

#include "boundary.h"
#include "series_algorithms.h"

namespace vostrel {

// With missingValue 0, the series 0, 5, 0, 0 becomes 0, 5, 5, 5: a leading marker has nothing
// before it to carry.
Rcpp::NumericVector locfInterface(SEXP series, double missingValue) {
    const DoubleInput in(barSeries("series", series));
    Rcpp::NumericVector out = newDoubles(in.size());
    InterruptPoll poll = userInterrupts();
    locf(in.view(), viewOf(out), missingValue, poll);
    return out;
}

// An all-NA series gives its full length and an empty one 0.
double leadingNAs(SEXP series) {
    const DoubleInput in(barSeries("series", series));
    InterruptPoll poll = userInterrupts();
    return countLeadingNAs(in.view(), poll);
}

Rcpp::NumericVector laguerreFilterInterface(SEXP series, double gamma) {
    const DoubleInput in(barSeries("series", series));
    Rcpp::NumericVector out = newDoubles(in.size());
    InterruptPoll poll = userInterrupts();
    laguerreFilter(in.view(), gamma, viewOf(out), poll);
    return out;
}

// The first value is 0 whatever the first input.
Rcpp::NumericVector laguerreRSIInterface(SEXP series, double gamma) {
    const DoubleInput in(barSeries("series", series));
    Rcpp::NumericVector out = newDoubles(in.size());
    InterruptPoll poll = userInterrupts();
    laguerreRSI(in.view(), gamma, viewOf(out), poll);
    return out;
}

}  // namespace vostrel
