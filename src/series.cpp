#include "series.h"

#include "interface.h"
#include "series_algorithms.h"

namespace vostrel {

Rcpp::NumericVector locfInterface(SEXP series, double missingValue) {
    const DoubleInput in(series);
    Rcpp::NumericVector out = newDoubles(in.size());
    locf(in.view(), viewOf(out), missingValue);
    return out;
}

double leadingNAs(SEXP series) {
    const DoubleInput in(series);
    return countLeadingNAs(in.view());
}

Rcpp::NumericVector laguerreFilterInterface(SEXP series, double gamma) {
    const DoubleInput in(series);
    Rcpp::NumericVector out = newDoubles(in.size());
    laguerreFilter(in.view(), gamma, viewOf(out));
    return out;
}

Rcpp::NumericVector laguerreRSIInterface(SEXP series, double gamma) {
    const DoubleInput in(series);
    Rcpp::NumericVector out = newDoubles(in.size());
    laguerreRSI(in.view(), gamma, viewOf(out));
    return out;
}

}  // namespace vostrel
