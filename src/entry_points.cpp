// The functions R calls with .Call (declared in entry_points.h, registered
// in init.cpp). Each is the shared frame around one interface function;
// scalar arguments are converted inside the frame, from the last to the
// first, so that with several bad scalars the one furthest to the right is
// reported.
#include <Rcpp.h>

#include "backtest.h"
#include "bar_checks.h"
#include "batch.h"
#include "benchmark.h"
#include "bootstrap.h"
#include "call_frame.h"
#include "entry_points.h"
#include "ledger.h"
#include "portfolio.h"
#include "series.h"
#include "session.h"
#include "statistics.h"
#include "signals.h"
#include "trades.h"

using namespace vostrel;

extern "C" {

// The lambda captures the SEXP arguments by reference, so callFrame has to run it before this
// function returns. The series is handed on untouched, and a bad missingValue is therefore
// reported before anything in the series is looked at.
SEXP vostrel_locfInterface(SEXP series, SEXP missingValue) {
    return callFrame([&] {
        const double missing = asDouble(missingValue);
        return locfInterface(series, missing);
    });
}

SEXP vostrel_leadingNAs(SEXP series) {
    // create() makes a numeric vector of length one, so R receives a double whatever number type
    // leadingNAs() returns. It allocates, so it belongs inside the frame.
    return callFrame([&] { return Rcpp::NumericVector::create(leadingNAs(series)); });
}

SEXP vostrel_laguerreFilterInterface(SEXP series, SEXP gamma) {
    return callFrame([&] {
        const double g = asDouble(gamma);
        return laguerreFilterInterface(series, g);
    });
}

SEXP vostrel_laguerreRSIInterface(SEXP series, SEXP gamma) {
    return callFrame([&] {
        const double g = asDouble(gamma);
        return laguerreRSIInterface(series, g);
    });
}

SEXP vostrel_zigZagInterface(SEXP prices, SEXP thresholds, SEXP relative) {
    return callFrame([&] {
        // Only relative is a scalar here; thresholds stays an R object, and its length is for
        // zigZagInterface() to deal with.
        const bool rel = asBool(relative);
        return zigZagInterface(prices, thresholds, rel);
    });
}

SEXP vostrel_indicatorFromTrendlineInterface(SEXP prices, SEXP distances) {
    return callFrame([&] { return indicatorFromTrendlineInterface(prices, distances); });
}

SEXP vostrel_constructIndicatorInterface(SEXP enterLong, SEXP exitLong, SEXP enterShort,
                                         SEXP exitShort) {
    // All four arguments have the same C++ type, so a swap in the call below would compile and
    // exchange signals without a warning.
    return callFrame([&] {
        return constructIndicatorInterface(enterLong, exitLong, enterShort, exitShort);
    });
}

SEXP vostrel_tradesFromIndicatorInterface(SEXP indicator) {
    return callFrame([&] { return tradesFromIndicatorInterface(indicator); });
}

SEXP vostrel_processTradeInterface(SEXP open, SEXP high, SEXP low, SEXP close,
                                   SEXP entryBar, SEXP exitBar, SEXP position,
                                   SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                   SEXP maxDuration, SEXP tickSize) {
    return callFrame([&] {
        // The conversions stand as separate statements since C++ does not fix the order in which
        // the arguments of one call are evaluated; written inside the call below, they could run
        // in any order. With a bad position and a bad stopLoss, stopLoss is converted first and is
        // the one reported.
        const double tick = asDouble(tickSize);
        const int duration = asInt(maxDuration);
        const double target = asDouble(profitTarget);
        const double trailing = asDouble(stopTrailing);
        const double stop = asDouble(stopLoss);
        const int pos = asInt(position);
        const int exit = asInt(exitBar);
        const int entry = asInt(entryBar);
        return processTradeInterface(open, high, low, close, entry, exit, pos, stop,
                                     trailing, target, duration, tick);
    });
}

SEXP vostrel_processTradesInterface(SEXP ohlc, SEXP entries, SEXP exits, SEXP positions,
                                    SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                    SEXP maxDuration, SEXP tickSize) {
    return callFrame([&] {
        // Unlike in the single-trade function above, the entries, exits, positions, stops, targets
        // and duration limits pass through as R objects; tickSize alone is converted here.
        const double tick = asDouble(tickSize);
        return processTradesInterface(ohlc, entries, exits, positions, stopLoss,
                                      stopTrailing, profitTarget, maxDuration, tick);
    });
}

SEXP vostrel_capTradeDurationInterface(SEXP indicator, SEXP minShort, SEXP minLong,
                                       SEXP maxShort, SEXP maxLong,
                                       SEXP discardOverridden) {
    return callFrame([&] {
        const bool discard = asBool(discardOverridden);
        const int maxL = asInt(maxLong);
        const int maxS = asInt(maxShort);
        const int minL = asInt(minLong);
        const int minS = asInt(minShort);
        // Short comes before long in both pairs, as in the R call. All four values are plain ints,
        // so a swapped pair would compile and limit the wrong side.
        return capTradeDurationInterface(indicator, minS, minL, maxS, maxL, discard);
    });
}

SEXP vostrel_tradeLevelsInterface(SEXP distance, SEXP prices, SEXP tickSize, SEXP mirror) {
    return callFrame([&] {
        // prices sits between two scalars but is not converted here, so a bad distance is reported
        // before any problem that tradeLevelsInterface() finds in prices.
        const bool m = asBool(mirror);
        const double tick = asDouble(tickSize);
        const double d = asDouble(distance);
        return tradeLevelsInterface(d, prices, tick, m);
    });
}

SEXP vostrel_calculateReturnsInterface(SEXP prices, SEXP entries, SEXP exits,
                                       SEXP positions, SEXP exitPrices, SEXP absolute) {
    return callFrame([&] {
        const bool abs = asBool(absolute);
        return calculateReturnsInterface(prices, entries, exits, positions, exitPrices, abs);
    });
}

SEXP vostrel_backtestLedgerInterface(SEXP ohlc, SEXP trades, SEXP settings) {
    // backtestLedgerInterface() starts by reading settings, so a setting it refuses is reported
    // before a problem in ohlc or trades.
    return callFrame([&] { return backtestLedgerInterface(ohlc, trades, settings); });
}

SEXP vostrel_backtestInterface(SEXP ohlc, SEXP indicator, SEXP caps, SEXP levels,
                               SEXP execution, SEXP columns, SEXP labels) {
    // All seven R objects go through whole, so an error about their contents comes from
    // backtestInterface() and not from a conversion here.
    return callFrame([&] {
        return backtestInterface(ohlc, indicator, caps, levels, execution, columns, labels);
    });
}

SEXP vostrel_settingsFastInterface(SEXP values, SEXP bounds) {
    return callFrame([&] { return settingsFastInterface(values, bounds); });
}

SEXP vostrel_checkBarsInterface(SEXP ohlc, SEXP positive) {
    return callFrame([&] {
        // Here pos is the flag positive, while in vostrel_processTradeInterface the same name
        // holds the position of the trade.
        const bool pos = asBool(positive);
        return checkBarsInterface(ohlc, pos);
    });
}

SEXP vostrel_sessionBarCodesInterface(SEXP times, SEXP steps, SEXP offsets, SEXP start,
                                      SEXP end) {
    return callFrame([&] {
        // If start and end are both unusable, the message is about end; the three vectors are not
        // looked at until both have been converted.
        const double e = asDouble(end);
        const double s = asDouble(start);
        return sessionBarCodesInterface(times, steps, offsets, s, e);
    });
}

SEXP vostrel_barStepsInterface(SEXP times, SEXP threshold) {
    return callFrame([&] {
        const double t = asDouble(threshold);
        return barStepsInterface(times, t);
    });
}

SEXP vostrel_batchBacktestInterface(SEXP ohlc, SEXP trades, SEXP levels, SEXP settings,
                                    SEXP threads) {
    return callFrame([&] {
        // threads is the last argument and the only scalar, so a bad value fails before the bars,
        // trades or levels are read.
        const int t = asInt(threads);
        return batchBacktestInterface(ohlc, trades, levels, settings, t);
    });
}

SEXP vostrel_portfolioBarScanInterface(SEXP ohlc, SEXP check, SEXP positive) {
    return callFrame([&] {
        const bool c = asBool(check);
        const bool pos = asBool(positive);
        return portfolioBarScanInterface(ohlc, c, pos);
    });
}

SEXP vostrel_portfolioLedgerInterface(SEXP bars, SEXP times, SEXP trades, SEXP costs,
                                      SEXP nTimes, SEXP nextOpen, SEXP relative,
                                      SEXP capital, SEXP shared, SEXP cashLimit,
                                      SEXP account) {
    return callFrame([&] {
        // The order of these assignments, not the order of the fields in PortfolioSettings,
        // decides which bad scalar is reported: cashLimit is tried first and nTimes last. account,
        // though the last argument, is an R object and is passed on after all of them. A new
        // scalar has to be slotted in by its place in the argument list.
        PortfolioSettings s;
        s.cashLimit = asInt(cashLimit);
        s.shared = asBool(shared);
        s.capital = asDouble(capital);
        s.relative = asBool(relative);
        s.nextOpen = asBool(nextOpen);
        const int n = asInt(nTimes);
        return portfolioLedgerInterface(bars, times, trades, costs, n, s, account);
    });
}

SEXP vostrel_tradeBootstrapInterface(SEXP returns, SEXP starts, SEXP block, SEXP capital) {
    return callFrame([&] {
        const double c = asDouble(capital);
        const int b = asInt(block);
        return tradeBootstrapInterface(returns, starts, b, c);
    });
}

SEXP vostrel_buyAndHoldInterface(SEXP prices, SEXP capital, SEXP relative) {
    return callFrame([&] {
        // C++ converts between bool and double silently, so exchanging r and c in the call below
        // would not be caught by the compiler.
        const bool r = asBool(relative);
        const double c = asDouble(capital);
        return buyAndHoldInterface(prices, c, r);
    });
}

SEXP vostrel_backtestStatisticsInterface(SEXP trades, SEXP account, SEXP settings) {
    return callFrame([&] { return backtestStatisticsInterface(trades, account, settings); });
}

SEXP vostrel_statisticTableInterface() {
    // Nothing comes in from R, but allocating an R result can raise an R error, so this call needs
    // the frame as much as the others.
    return callFrame([&] { return statisticTableInterface(); });
}

}  // extern "C"
