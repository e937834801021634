/*
 * Runs one backtest for R: it reads settings, bars and trades into checked C++ forms, lets
 * backtestLedger() do the work, and packs what comes back into a named list. The series with one
 * value per bar are written straight into R vectors allocated before the run. Trades are collected
 * in a C++ vector first, because the number booked is known only afterwards, and are then copied
 * into the columns of a data frame. Bar and trade numbers are 0-based inside and 1-based in R, and
 * the shift is made during that copy.
 */
#include "ledger.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmark.h"
#include "boundary.h"
#include "ledger_algorithms.h"
#include "ledger_columns.h"
#include "ledger_inputs.h"

namespace vostrel {

namespace {

// Names, and for a data frame the class and compact row names, set in one
// go under unwind protection (each can allocate). Only R's C API runs inside.
SEXP finishList(SEXP list, const char* const* names, int k, bool frame, R_xlen_t rows) {
    return Rcpp::unwindProtect([=] {
        // nm needs protection because each Rf_mkChar() may trigger a garbage collection. list is
        // not protected here, so the caller must hold it, as both callers do with an Rcpp::List.
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
        for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        Rf_setAttrib(list, R_NamesSymbol, nm);
        if (frame) markDataFrame(list, rows);
        UNPROTECT(1);
        return list;
    });
}

}  // namespace

Rcpp::List backtestLedgerInterface(SEXP ohlc, SEXP trades, SEXP settings) {
    const ExecutionRules s = readExecutionRules(settings);

    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();
    // This comes before the trades are read, since n is passed on as their highest bar number.
    if (n == 0) throw std::invalid_argument("`ohlc` has no bars");
    checkBarRules(s, n);

    const TradeSignals tradeList(trades, "trades", static_cast<long>(n), true);
    const std::size_t m = tradeList.size();
    const LedgerSignals signals = tradeList.signals();
    Rcpp::NumericVector returns = newDoubles(n), equity = newDoubles(n),
                        drawdown = newDoubles(n);
    std::vector<LedgerTrade> booked;
    // Avoids regrowth during the run as long as no more than m trades are booked.
    booked.reserve(m);
    InterruptPoll poll = userInterrupts();
    const LedgerSummary summary =
        backtestLedger(bars, signals, s, booked, LedgerBars{viewOf(returns), viewOf(equity),
                                                            viewOf(drawdown)},
                       poll);

    const std::size_t k = booked.size();
    Rcpp::IntegerVector tradeCol = newInts(k), entryCol = newInts(k), exitCol = newInts(k),
                        sideCol = newInts(k);
    Rcpp::NumericVector weightCol = newDoubles(k), stopCol = newDoubles(k),
                        trailCol = newDoubles(k), targetCol = newDoubles(k);
    LedgerTradeColumns outcome(k);
    for (std::size_t i = 0; i < k; ++i) {
        const LedgerTrade& r = booked[i];
        // t is the place in the trade list, i the row of the result; they can differ, so signals
        // are read at t. A record with trade 4, entryBar 9 and exitIndex 12 gives Trade 5, Entry
        // 10 and Exit 13.
        const std::size_t t = r.trade;
        const R_xlen_t j = static_cast<R_xlen_t>(i);
        tradeCol[j] = static_cast<int>(t) + 1;
        entryCol[j] = r.entryBar + 1;
        exitCol[j] = r.outcome.exitIndex + 1;
        sideCol[j] = signals.sides[t];
        weightCol[j] = signals.weights[t];
        stopCol[j] = signals.stopLoss[t];
        trailCol[j] = signals.stopTrailing[t];
        targetCol[j] = signals.profitTarget[t];
        outcome.set(j, r);
    }

    // The trade list's own columns, then those of the outcome.
    static const char* const signalNames[] = {"Trade",    "Entry",        "Exit",
                                              "Side",     "Weight",       "StopLoss",
                                              "StopTrailing", "ProfitTarget"};
    // This is 8. A name added without its vector in frameColumns would leave a null pointer just
    // before the outcome columns, which start at own.
    const int own = static_cast<int>(sizeof signalNames / sizeof signalNames[0]);
    const int columns = own + LedgerTradeColumns::count;
    const char* frameNames[own + LedgerTradeColumns::count];
    SEXP frameColumns[own + LedgerTradeColumns::count] = {
        tradeCol, entryCol, exitCol, sideCol, weightCol, stopCol, trailCol, targetCol};
    for (int i = 0; i < own; ++i) frameNames[i] = signalNames[i];
    for (int i = 0; i < LedgerTradeColumns::count; ++i) {
        frameNames[own + i] = LedgerTradeColumns::names()[i];
    }
    outcome.parts(frameColumns + own);
    Rcpp::List frame(allocGuarded<VECSXP>(static_cast<std::size_t>(columns)));
    // Until this loop stores them in frame, the columns are kept alive by the Rcpp vectors above,
    // not by the bare pointers in the array.
    for (int i = 0; i < columns; ++i) SET_VECTOR_ELT(frame, i, frameColumns[i]);
    finishList(frame, frameNames, columns, true, static_cast<R_xlen_t>(k));

    Rcpp::IntegerVector skipped = newInts(1), ruined = newInts(1), cancelled = newInts(1);
    skipped[0] = summary.skipped;
    // A negative index means no ruin and becomes NA; index 0 becomes bar 1.
    ruined[0] = summary.ruined < 0 ? NA_INTEGER : summary.ruined + 1;
    cancelled[0] = summary.cancelled;
    Rcpp::NumericVector financing = newDoubles(1);
    financing[0] = summary.financing;
    static const char* const resultNames[] = {"trades",    "returns",   "equity", "drawdown",
                                              "skipped",   "ruined",    "cancelled",
                                              "financing", "close",     "benchmark"};
    SEXP resultParts[] = {frame,  returns,   equity,    drawdown,   skipped,
                          ruined, cancelled, financing, R_NilValue, R_NilValue};
    // With 8 the two trailing entries are left out of the list altogether, names included, and do
    // not appear as NULL.
    int parts = 8;
    // With `buy_and_hold`, also the close as a plain vector and the account
    // that holds the instrument instead: one pass over the close here costs
    // far less than the vector operations of the same in R.
    Rcpp::NumericVector closeCopy;
    // Declared outside the block because resultParts holds bare pointers: released at its end,
    // both objects could be collected before result takes them.
    Rcpp::List bench;
    if (optionalSettingFlag(settings, "buy_and_hold")) {
        closeCopy = newDoubles(n);
        std::memcpy(closeCopy.begin(), bars.close.data(), n * sizeof(double));
        bench = buyAndHoldSeries(bars.close, s.capital, s.relative);
        resultParts[8] = closeCopy;
        resultParts[9] = bench;
        parts = 10;
    }
    Rcpp::List result(allocGuarded<VECSXP>(static_cast<std::size_t>(parts)));
    for (int i = 0; i < parts; ++i) SET_VECTOR_ELT(result, i, resultParts[i]);
    finishList(result, resultNames, parts, false, 0);
    return result;
}

}  // namespace vostrel
