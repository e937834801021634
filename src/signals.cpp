#include "signals.h"

#include <algorithm>

#include "boundary.h"
#include "signals_algorithms.h"

namespace vostrel {

// Inputs are read where R keeps them (a copy is made only when a vector has
// to be coerced) and results are written straight into the R vectors that
// are handed back. Per-bar vectors that come with the series must cover it:
// they are checked here, because the algorithms read one element per bar.
// Every per-bar argument is checked for a length that bar numbers can count
// before anything of it is read.

Rcpp::List zigZagInterface(SEXP prices, SEXP thresholds, bool relative) {
    const DoubleInput x(barSeries("prices", prices));
    const DoubleInput t(barSeries("thresholds", thresholds));
    const std::size_t n = x.size();
    requireLength("thresholds", t.size(), "prices", n);

    Rcpp::IntegerVector indicator = newInts(n);
    Rcpp::NumericVector inflections = newDoubles(n);
    Rcpp::NumericVector targets = newDoubles(n);
    Rcpp::NumericVector corrections = newDoubles(n);
    Rcpp::IntegerVector age = newInts(n);
    InterruptPoll poll = userInterrupts();
    zigZag(x.view(), t.view(), relative, viewOf(indicator), viewOf(inflections),
           viewOf(targets), viewOf(corrections), viewOf(age), poll);

    return Rcpp::List::create(Rcpp::Named("indicator") = indicator,
                              Rcpp::Named("inflections") = inflections,
                              Rcpp::Named("targets") = targets,
                              Rcpp::Named("corrections") = corrections,
                              Rcpp::Named("age") = age);
}

Rcpp::NumericVector indicatorFromTrendlineInterface(SEXP prices, SEXP distances) {
    const DoubleInput x(barSeries("prices", prices));
    const DoubleInput y(barSeries("distances", distances));
    requireLength("distances", y.size(), "prices", x.size());

    Rcpp::NumericVector out = newDoubles(x.size());
    InterruptPoll poll = userInterrupts();
    indicatorFromTrendline(x.view(), y.view(), viewOf(out), poll);
    return out;
}

Rcpp::NumericVector constructIndicatorInterface(SEXP enterLong, SEXP exitLong,
                                                SEXP enterShort, SEXP exitShort) {
    // Converted in argument order, so the first bad argument is the one
    // reported. R's logical NA is a nonzero int and so counts as true.
    const LogicalInput el(barSeries("enterLong", enterLong));
    const LogicalInput xl(barSeries("exitLong", exitLong));
    const LogicalInput es(barSeries("enterShort", enterShort));
    const LogicalInput xs(barSeries("exitShort", exitShort));
    const std::size_t n = el.size();
    requireLength("exitLong", xl.size(), "enterLong", n);
    requireLength("enterShort", es.size(), "enterLong", n);
    requireLength("exitShort", xs.size(), "enterLong", n);

    Rcpp::NumericVector out = newDoubles(n);
    InterruptPoll poll = userInterrupts();
    constructIndicator(el.view(), xl.view(), es.view(), xs.view(), viewOf(out), poll);
    return out;
}

Rcpp::NumericVector capTradeDurationInterface(SEXP indicator, int minShort, int minLong,
                                              int maxShort, int maxLong,
                                              bool discardOverridden) {
    // The cap works in place, so it runs on the result: one copy of the
    // input, whatever its type, and the argument itself is never touched.
    const DoubleInput in(barSeries("indicator", indicator));
    Rcpp::NumericVector out = newDoubles(in.size());
    const ConstArray<double> src = in.view();
    std::copy(src.begin(), src.end(), out.begin());
    InterruptPoll poll = userInterrupts();
    capTradeDuration(viewOf(out), minShort, minLong, maxShort, maxLong, discardOverridden,
                     poll);
    return out;
}

}  // namespace vostrel
