/*
 * Carries trade data from R into the bounds-free routines of trades_algorithms.h and brings their
 * results back as R vectors, lists and a data frame. Because those routines test no index, lengths
 * and bar numbers have to be checked here before the call, and bad input ends the call with an
 * exception. Bar numbers count from 1 in R and from 0 in the routines, so they drop by 1 on the
 * way in and rise by 1 on the way out. The interface functions share no state, but they chain:
 * trades found in an indicator can be simulated, and the simulated exit bars and prices can then
 * be turned into per-bar returns.
 */
#include "trades.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.h"
#include "trades_algorithms.h"

namespace vostrel {

namespace {

// The four price series of one trade are read at the same bar numbers, so
// they must describe the same bars.
void requireSameLength(const char* arg, std::size_t have, std::size_t n) {
    if (have != n) {
        throw std::invalid_argument("`" + std::string(arg) + "` has " + std::to_string(have) +
                                    " elements, but `open` has " + std::to_string(n) +
                                    "; the four price series must have equal lengths");
    }
}

// The first `m` elements in a fresh R vector, so that the result never
// shares memory with an argument.
template <int RTYPE>
Rcpp::Vector<RTYPE> copyOf(ConstArray<Storage<RTYPE>> x, std::size_t m) {
    Rcpp::Vector<RTYPE> out(allocGuarded<RTYPE>(m));
    // copy_n tests no bounds, so `x` must hold at least `m` elements; anything beyond them is
    // dropped.
    std::copy_n(x.begin(), m, out.begin());
    return out;
}

// 1-based bar numbers to 0-based indices, checked against the bars 1 to n
// (or `lo` to n).
std::vector<int> zeroBased(const char* arg, ConstArray<int> bars, std::size_t m, long lo,
                           long n) {
    std::vector<int> out(m);
    for (std::size_t t = 0; t < m; ++t) {
        // The check has to precede the subtraction: R's integer NA is the smallest int, and taking
        // 1 from it would overflow.
        requireBar(arg, t, bars[t], lo, n);
        out[t] = bars[t] - 1;
    }
    return out;
}

// Base R's as.data.frame of `columns`, reached through the base namespace so
// that an as.data.frame of the user's in the global environment (where
// Rcpp's DataFrame would look) is never called. An R error inside it is
// reported as Rcpp reports a failed conversion.
Rcpp::List asDataFrame(SEXP columns) {
    // Building the call allocates and can raise an R error, whose long jump would skip C++
    // destructors; unwindProtect turns it into a C++ exception. The Shield keeps the call from the
    // garbage collector while it is evaluated.
    Rcpp::Shield<SEXP> call(Rcpp::unwindProtect(
        [columns] { return Rf_lang2(Rf_install("as.data.frame"), columns); }));
    bool failed = false;
    Rcpp::List frame(evalCatchingError(call, R_BaseNamespace, failed));
    if (failed) throw Rcpp::not_compatible("could not convert using R function : as.data.frame");
    return frame;
}

}  // namespace

// Indicator 0, 1, 1, -1, 0 gives entries 2 and 4, exits 4 and 5, positions 1 and -1: a reversal
// closes one trade and opens the next on the same bar, and the trade still open closes on the last
// bar.
Rcpp::List tradesFromIndicatorInterface(SEXP indicator) {
    const DoubleInput in(barSeries("indicator", indicator));
    std::vector<int> entries, exits, positions;
    tradesFromIndicator(in.view(), entries, exits, positions);
    // One count serves all three vectors, since every entry is pushed with its position and the
    // last open trade is given an exit.
    const std::size_t m = entries.size();
    Rcpp::IntegerVector entry = newInts(m), exit = newInts(m), position = newInts(m);
    for (std::size_t t = 0; t < m; ++t) {
        const R_xlen_t k = static_cast<R_xlen_t>(t);
        entry[k] = entries[t] + 1;
        exit[k] = exits[t] + 1;
        // Positions are values, not bar numbers, so they are not shifted and an NA position stays
        // NA.
        position[k] = positions[t];
    }
    return Rcpp::List::create(Rcpp::Named("Entry") = entry, Rcpp::Named("Exit") = exit,
                              Rcpp::Named("Position") = position);
}

// Simulates one trade entered at the close of `entryBar`. A long trade from 100 with a stop loss
// of 0.05 and a tick of 0.01 has its stop at 95; a later bar with open 98 and low 94 closes it at
// 95 with reason 3 and a gain of -0.05.
Rcpp::List processTradeInterface(SEXP open, SEXP high, SEXP low, SEXP close, int entryBar,
                                 int exitBar, int position, double stopLoss,
                                 double stopTrailing, double profitTarget, int maxDuration,
                                 double tickSize) {
    const DoubleInput o(barSeries("open", open)), h(barSeries("high", high)),
        l(barSeries("low", low)), c(barSeries("close", close));
    const std::size_t n = o.size();
    requireSameLength("high", h.size(), n);
    requireSameLength("low", l.size(), n);
    requireSameLength("close", c.size(), n);
    requireBarValue("`entryBar`", entryBar, 1, static_cast<long>(n));
    // An `exitBar` at or before `entryBar` is accepted: the window is then empty and the trade
    // closes at the close of `exitBar`.
    requireBarValue("`exitBar`", exitBar, 1, static_cast<long>(n));

    const Bars bars{o.view(), h.view(), l.view(), c.view()};
    const TradeOutcome r =
        processTrade(bars, entryBar - 1, exitBar - 1,
                     tradeSettings(position, stopLoss, stopTrailing, profitTarget, maxDuration),
                     tickSize);
    // Only the exit index is shifted back to R's count. Gain, mae and mfe are fractions of the
    // entry price, so a short from 100 to 90 gains 0.1.
    return Rcpp::List::create(
        Rcpp::Named("exit.index") = Rcpp::IntegerVector::create(r.exitIndex + 1),
        Rcpp::Named("exit.price") = Rcpp::NumericVector::create(r.exitPrice),
        Rcpp::Named("exit.reason") = Rcpp::IntegerVector::create(r.exitReason),
        Rcpp::Named("gain") = Rcpp::NumericVector::create(r.gain),
        Rcpp::Named("min.price") = Rcpp::NumericVector::create(r.minPrice),
        Rcpp::Named("max.price") = Rcpp::NumericVector::create(r.maxPrice),
        Rcpp::Named("mae") = Rcpp::NumericVector::create(r.mae),
        Rcpp::Named("mfe") = Rcpp::NumericVector::create(r.mfe));
}

Rcpp::List processTradesInterface(SEXP ohlc, SEXP entries, SEXP exits, SEXP positions,
                                  SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                  SEXP maxDuration, double tickSize) {
    const IntInput entryIn(entries), exitIn(exits), positionIn(positions);
    const DoubleInput stopIn(stopLoss), trailIn(stopTrailing), targetIn(profitTarget);
    const IntInput durationIn(maxDuration);

    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();

    // The length of `entries` sets the number of trades, and the other columns are measured
    // against it because processTrades reads element t of each.
    const std::size_t m = entryIn.size();
    requireLength("exits", exitIn.size(), "entries", m);
    requireLength("positions", positionIn.size(), "entries", m);
    requireLength("stopLoss", stopIn.size(), "entries", m);
    requireLength("stopTrailing", trailIn.size(), "entries", m);
    requireLength("profitTarget", targetIn.size(), "entries", m);
    requireLength("maxDuration", durationIn.size(), "entries", m);
    const long count = static_cast<long>(n);
    const std::vector<int> entry0 = zeroBased("entries", entryIn.view(), m, 1, count);
    const std::vector<int> exit0 = zeroBased("exits", exitIn.view(), m, 1, count);

    Rcpp::IntegerVector exitCol = newInts(m), reasons = newInts(m);
    Rcpp::NumericVector exitPrices = newDoubles(m), gains = newDoubles(m),
                        minPrices = newDoubles(m), maxPrices = newDoubles(m),
                        maes = newDoubles(m), mfes = newDoubles(m);
    // The list points into entry0 and exit0, so both must outlive the simulation.
    const TradeList list{ConstArray<int>(entry0.data(), m), ConstArray<int>(exit0.data(), m),
                         positionIn.view(), stopIn.view(), trailIn.view(), targetIn.view(),
                         durationIn.view()};
    // The views let processTrades write straight into the R vectors that become the table's
    // columns.
    const TradeColumns outcome{viewOf(exitCol), viewOf(exitPrices), viewOf(gains),
                               viewOf(minPrices), viewOf(maxPrices), viewOf(maes),
                               viewOf(mfes), viewOf(reasons)};
    InterruptPoll poll = userInterrupts();
    processTrades(bars, list, tickSize, outcome, poll);
    // Shifts the simulated exit bars to R's count, once and only after the simulation. Exit is the
    // bar where the trade really closed: a requested exit of 10 with a stop hit on bar 7 shows 7.
    for (R_xlen_t t = 0; t < exitCol.size(); ++t) exitCol[t] += 1;

    // The level columns repeat the arguments as given, signs and NAs included, although the
    // simulation ignores the signs.
    Rcpp::List columnsList = Rcpp::List::create(
        Rcpp::Named("Entry") = copyOf<INTSXP>(entryIn.view(), m),
        Rcpp::Named("Exit") = exitCol,
        Rcpp::Named("Position") = copyOf<INTSXP>(positionIn.view(), m),
        Rcpp::Named("StopLoss") = copyOf<REALSXP>(stopIn.view(), m),
        Rcpp::Named("StopTrailing") = copyOf<REALSXP>(trailIn.view(), m),
        Rcpp::Named("ProfitTarget") = copyOf<REALSXP>(targetIn.view(), m),
        Rcpp::Named("ExitPrice") = exitPrices, Rcpp::Named("Gain") = gains,
        Rcpp::Named("MinPrice") = minPrices, Rcpp::Named("MaxPrice") = maxPrices,
        Rcpp::Named("MAE") = maes, Rcpp::Named("MFE") = mfes,
        Rcpp::Named("Reason") = reasons);
    // R's as.data.frame builds the frame, row names 1 to m included.
    return asDataFrame(columnsList);
}

// With distance -0.05 and tick 0.25, a price of 101.3 gives 96.235, which is 384.94 ticks, so the
// level is 385 ticks or 96.25. On a price of -100, `mirror` gives -105 instead of -95.
Rcpp::NumericVector tradeLevelsInterface(double distance, SEXP prices, double tickSize,
                                         bool mirror) {
    // This refuses NA too, which in a trade would switch the level off; here there would be no
    // level to return.
    if (!std::isfinite(distance)) {
        throw std::invalid_argument("`distance` is " + std::to_string(distance) +
                                    ", not a finite number");
    }
    // Written as a negation so that NaN, which fails every comparison, is refused as well. A tick
    // of 0 passes and leaves the levels unrounded.
    if (!(tickSize >= 0)) {
        throw std::invalid_argument("`tickSize` is " + std::to_string(tickSize) +
                                    ", not a number of at least 0");
    }
    const DoubleInput priceIn(prices);
    Rcpp::NumericVector out = newDoubles(priceIn.size());
    tradeLevels(distance, priceIn.view(), tickSize, mirror, viewOf(out));
    return out;
}

// Returns one value per bar, not per trade. Prices 100, 102, 101 with a long trade from bar 1 to
// bar 3 and an exit price of 103 give 0, 2, 1 when `absolute`: the exit bar earns 103 - 102, not
// 101 - 102.
Rcpp::NumericVector calculateReturnsInterface(SEXP prices, SEXP entries, SEXP exits,
                                              SEXP positions, SEXP exitPrices, bool absolute) {
    const DoubleInput priceIn(barSeries("prices", prices));
    const IntInput entryIn(entries), exitIn(exits), positionIn(positions);
    const DoubleInput exitPriceIn(exitPrices);

    const std::size_t n = priceIn.size();
    const std::size_t m = entryIn.size();
    requireLength("exits", exitIn.size(), "entries", m);
    requireLength("positions", positionIn.size(), "entries", m);
    requireLength("exitPrices", exitPriceIn.size(), "entries", m);
    const long bars = static_cast<long>(n);
    const std::vector<int> entry0 = zeroBased("entries", entryIn.view(), m, 1, bars);
    // An exit is valued against the bar before it, so bar 1 cannot be one.
    const std::vector<int> exit0 = zeroBased("exits", exitIn.view(), m, 2, bars);

    Rcpp::NumericVector out = newDoubles(n);
    InterruptPoll poll = userInterrupts();
    // An entry at or after its exit is not refused; such a trade writes only its exit bar.
    calculateReturns(priceIn.view(), ConstArray<int>(entry0.data(), m),
                     ConstArray<int>(exit0.data(), m), positionIn.view(),
                     exitPriceIn.view(), absolute, viewOf(out), poll);
    return out;
}

}  // namespace vostrel
