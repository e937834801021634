#include "bar_checks.h"

#include "bar_checks_algorithms.h"
#include "boundary.h"

namespace vostrel {

// Returns c(bar, problem, column): the 1-based first impossible bar (0 when
// every bar is fine), its BarProblem code and the 1-based column at fault
// (open, high, low, close). The R layer turns a fault into its error, which
// names the bar by its time.
Rcpp::IntegerVector checkBarsInterface(SEXP ohlc, bool positive) {
    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();
    InterruptPoll poll = userInterrupts();
    const BarFault fault = firstBadBar(bars, positive, poll);
    Rcpp::IntegerVector out = newInts(3);
    out[0] = fault.bar == n ? 0 : static_cast<int>(fault.bar + 1);
    out[1] = fault.problem;
    out[2] = fault.column + 1;
    return out;
}

}  // namespace vostrel
