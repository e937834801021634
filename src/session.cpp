#include "session.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.h"
#include "session_algorithms.h"

namespace vostrel {

// The session code of each bar at `times` (seconds, UTC) whose zone is
// `offsets[j]` seconds ahead of UTC from the bar `steps[j]` (1-based, the
// first 1, increasing) on; `start` and `end` are the session's times of day
// in seconds.
Rcpp::IntegerVector sessionBarCodesInterface(SEXP times, SEXP steps, SEXP offsets,
                                             double start, double end) {
    const DoubleInput timeIn(barSeries("times", times));
    const IntInput stepIn(steps);
    const DoubleInput offsetIn(offsets);
    const std::size_t n = timeIn.size();
    const std::size_t m = stepIn.size();
    if (offsetIn.size() != m) {
        throw std::invalid_argument("`offsets` has " + std::to_string(offsetIn.size()) +
                                    " elements, not the " + std::to_string(m) + " of `steps`");
    }
    if (n > 0 && (m == 0 || stepIn.view()[0] != 1)) {
        throw std::invalid_argument("`steps` must start at bar 1");
    }
    const long bars = static_cast<long>(n);
    Rcpp::IntegerVector zeroBased = newInts(m);
    for (std::size_t j = 0; j < m; ++j) {
        const int lo = j == 0 ? 1 : stepIn.view()[j - 1] + 1;
        requireBar("steps", j, stepIn.view()[j], lo, bars);
        zeroBased[static_cast<R_xlen_t>(j)] = stepIn.view()[j] - 1;
    }
    for (std::size_t j = 0; j < m; ++j) {
        if (!std::isfinite(offsetIn.view()[j])) {
            throw std::invalid_argument(argAt("offsets", j) + " is not a finite number");
        }
    }
    if (!std::isfinite(start) || !std::isfinite(end)) {
        throw std::invalid_argument("`start` and `end` must be finite numbers");
    }
    Rcpp::IntegerVector codes = newInts(n);
    sessionBarCodes(timeIn.view(), ConstArray<int>(zeroBased.begin(), m), offsetIn.view(), start,
                    end, viewOf(codes));
    return codes;
}

// What session_bar_codes() reads of the bar times `times` (seconds) in one
// call: `increasing`, whether they are strictly increasing numbers;
// `median_at_least`, whether the median step between them is at least
// `threshold` (NA with fewer than two times or any NA among them); and for
// increasing times `days`, the first bar (1-based) of each UTC day with bars.
Rcpp::List barStepsInterface(SEXP times, double threshold) {
    const DoubleInput timeIn(barSeries("times", times));
    const ConstArray<double> t = timeIn.view();
    const bool increasing = strictlyIncreasing(t);
    bool anyNaN = false;
    if (!increasing) {
        for (std::size_t k = 0; k < t.size() && !anyNaN; ++k) anyNaN = std::isnan(t[k]);
    }
    Rcpp::LogicalVector atLeast = Rcpp::LogicalVector(allocGuarded<LGLSXP>(1));
    atLeast[0] = anyNaN || t.size() < 2 ? kIntNA : (medianStepAtLeast(t, threshold) ? 1 : 0);
    std::vector<std::size_t> first;
    if (increasing) firstBarsOfDays(t, first);
    Rcpp::IntegerVector days = newInts(first.size());
    for (std::size_t j = 0; j < first.size(); ++j) {
        days[static_cast<R_xlen_t>(j)] = static_cast<int>(first[j] + 1);
    }
    return Rcpp::List::create(Rcpp::Named("increasing") = increasing,
                              Rcpp::Named("median_at_least") = atLeast,
                              Rcpp::Named("days") = days);
}

}  // namespace vostrel
