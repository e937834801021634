// The functions R calls with .Call, declared once for their definitions
// (entry_points.cpp) and for the registration table (init.cpp), so that the
// two cannot disagree on a signature.
#ifndef VOSTREL_ENTRY_POINTS_H
#define VOSTREL_ENTRY_POINTS_H

#include <Rinternals.h>

extern "C" {

// Each name below is also the string R uses: init.cpp turns it into text for its table, and C
// linkage keeps the symbol unmangled for lookup by name. Renaming a function therefore means
// changing the R call too. A new function needs a declaration here, a definition and a line in
// that table; without the line it can still be found dynamically, but its argument count is not
// checked.
SEXP vostrel_locfInterface(SEXP series, SEXP missingValue);
SEXP vostrel_leadingNAs(SEXP series);
SEXP vostrel_laguerreFilterInterface(SEXP series, SEXP gamma);
SEXP vostrel_laguerreRSIInterface(SEXP series, SEXP gamma);
SEXP vostrel_zigZagInterface(SEXP prices, SEXP thresholds, SEXP relative);
SEXP vostrel_indicatorFromTrendlineInterface(SEXP prices, SEXP distances);
SEXP vostrel_constructIndicatorInterface(SEXP enterLong, SEXP exitLong, SEXP enterShort,
                                         SEXP exitShort);
SEXP vostrel_tradesFromIndicatorInterface(SEXP indicator);
// With twelve parameters, arity() registers 12 and a .Call with 11 is refused. Since each is a
// SEXP, the count is checked but the order is not: two arguments swapped on the R side raise no
// error at the call itself.
SEXP vostrel_processTradeInterface(SEXP open, SEXP high, SEXP low, SEXP close,
                                   SEXP entryBar, SEXP exitBar, SEXP position,
                                   SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                   SEXP maxDuration, SEXP tickSize);
SEXP vostrel_processTradesInterface(SEXP ohlc, SEXP entries, SEXP exits, SEXP positions,
                                    SEXP stopLoss, SEXP stopTrailing, SEXP profitTarget,
                                    SEXP maxDuration, SEXP tickSize);
SEXP vostrel_capTradeDurationInterface(SEXP indicator, SEXP minShort, SEXP minLong,
                                       SEXP maxShort, SEXP maxLong, SEXP discardOverridden);
SEXP vostrel_tradeLevelsInterface(SEXP distance, SEXP prices, SEXP tickSize, SEXP mirror);
SEXP vostrel_calculateReturnsInterface(SEXP prices, SEXP entries, SEXP exits,
                                       SEXP positions, SEXP exitPrices, SEXP absolute);
SEXP vostrel_backtestLedgerInterface(SEXP ohlc, SEXP trades, SEXP settings);
SEXP vostrel_backtestInterface(SEXP ohlc, SEXP indicator, SEXP caps, SEXP levels,
                               SEXP execution, SEXP columns, SEXP labels);
SEXP vostrel_settingsFastInterface(SEXP values, SEXP bounds);
SEXP vostrel_checkBarsInterface(SEXP ohlc, SEXP positive);
SEXP vostrel_sessionBarCodesInterface(SEXP times, SEXP steps, SEXP offsets, SEXP start,
                                      SEXP end);
SEXP vostrel_barStepsInterface(SEXP times, SEXP threshold);
SEXP vostrel_batchBacktestInterface(SEXP ohlc, SEXP trades, SEXP levels, SEXP settings,
                                    SEXP threads);
SEXP vostrel_portfolioBarScanInterface(SEXP ohlc, SEXP check, SEXP positive);
// R passes these eleven arguments by position, so a parameter inserted in the middle shifts those
// after it; the R caller and the definition have to change together with this line.
SEXP vostrel_portfolioLedgerInterface(SEXP bars, SEXP times, SEXP trades, SEXP costs,
                                      SEXP nTimes, SEXP nextOpen, SEXP relative,
                                      SEXP capital, SEXP shared, SEXP cashLimit,
                                      SEXP account);
SEXP vostrel_tradeBootstrapInterface(SEXP returns, SEXP starts, SEXP block, SEXP capital);
SEXP vostrel_buyAndHoldInterface(SEXP prices, SEXP capital, SEXP relative);
SEXP vostrel_backtestStatisticsInterface(SEXP trades, SEXP account, SEXP settings);
// In C++ empty parentheses mean no parameters, so the registered count is 0.
SEXP vostrel_statisticTableInterface();

}  // extern "C"

#endif
