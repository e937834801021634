#include "ledger.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.h"
#include "ledger_algorithms.h"
#include "ledger_columns.h"

namespace vostrel {

namespace {

std::string settingName(const char* name) { return "`settings$" + std::string(name) + "`"; }

// One number without NA.
double settingNumber(SEXP settings, const char* name) {
    const SEXP x = listElement(settings, "settings", name);
    if (Rf_xlength(x) == 1) {
        if (TYPEOF(x) == REALSXP && !std::isnan(REAL(x)[0])) return REAL(x)[0];
        if (TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) return INTEGER(x)[0];
    }
    throw std::invalid_argument(settingName(name) + " must be one number without NA");
}

bool settingFlag(SEXP settings, const char* name) {
    const SEXP x = listElement(settings, "settings", name);
    if (TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 && LOGICAL(x)[0] != NA_LOGICAL) {
        return LOGICAL(x)[0] != 0;
    }
    throw std::invalid_argument(settingName(name) + " must be TRUE or FALSE");
}

// A flag that may be left out of the list, FALSE then.
bool optionalFlag(SEXP settings, const char* name) {
    if (TYPEOF(settings) == VECSXP) {
        const SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
        if (TYPEOF(names) == STRSXP) {
            for (R_xlen_t i = 0; i < Rf_xlength(settings) && i < Rf_xlength(names); ++i) {
                if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
                    return settingFlag(settings, name);
                }
            }
        }
    }
    return false;
}

LedgerSettings readSettings(SEXP settings) {
    LedgerSettings s;
    s.tickSize = settingNumber(settings, "tick_size");
    s.nextOpen = settingFlag(settings, "next_open");
    s.commission = settingNumber(settings, "commission");
    s.commissionFixed = settingNumber(settings, "commission_fixed");
    s.slippage = settingNumber(settings, "slippage");
    s.capital = settingNumber(settings, "capital");
    s.size = settingNumber(settings, "size");
    const double type = settingNumber(settings, "size_type");
    if (type != kSizeEquity && type != kSizeValue && type != kSizeUnits) {
        throw std::invalid_argument(settingName("size_type") + " is " + std::to_string(type) +
                                    ", not 0 (equity), 1 (value) or 2 (units)");
    }
    s.sizeType = static_cast<int>(type);
    s.wholeUnits = settingFlag(settings, "whole_units");
    s.relative = settingFlag(settings, "relative");
    return s;
}

// A column of the trade list, of the length of `trades$Entry`.
template <int RTYPE>
Input<RTYPE> column(SEXP trades, const char* name, std::size_t m) {
    Input<RTYPE> in(listElement(trades, "trades", name));
    if (in.size() != m) {
        throw std::invalid_argument("`trades$" + std::string(name) + "` has " +
                                    std::to_string(in.size()) + " elements, but `trades$Entry` has " +
                                    std::to_string(m));
    }
    return in;
}

std::string tradeAt(const char* name, std::size_t t) {
    return "`trades$" + std::string(name) + "[" + std::to_string(t + 1) + "]`";
}

// Every trade's bars lie in 1 .. n with Exit >= Entry, and no trade starts
// before the bar on which the one before it ends. Returns them 0-based.
void checkBars(ConstArray<int> entries, ConstArray<int> exits, long n, std::vector<int>& e0,
               std::vector<int>& x0) {
    const std::size_t m = entries.size();
    e0.resize(m);
    x0.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        const int e = entries[t], x = exits[t];
        if (!barInRange(e, 1, n)) barOutOfRange(tradeAt("Entry", t), e, 1, n);
        if (!barInRange(x, e, n)) barOutOfRange(tradeAt("Exit", t), x, e, n);
        if (t > 0 && e < exits[t - 1]) {
            throw std::invalid_argument(tradeAt("Entry", t) + " is " + std::to_string(e) +
                                        ", before " + tradeAt("Exit", t - 1) + " (" +
                                        std::to_string(exits[t - 1]) +
                                        "): the trades overlap");
        }
        e0[t] = e - 1;
        x0[t] = x - 1;
    }
}

// Names, and for a data frame the class and compact row names, set in one
// go under unwind protection (each can allocate). Only R's C API runs inside.
SEXP finishList(SEXP list, const char* const* names, int k, bool frame, R_xlen_t rows) {
    return Rcpp::unwindProtect([=] {
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
        for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        Rf_setAttrib(list, R_NamesSymbol, nm);
        if (frame) {
            SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
            INTEGER(rn)[0] = NA_INTEGER;
            INTEGER(rn)[1] = -static_cast<int>(rows);
            Rf_setAttrib(list, R_RowNamesSymbol, rn);
            SEXP cls = PROTECT(Rf_mkString("data.frame"));
            Rf_setAttrib(list, R_ClassSymbol, cls);
            UNPROTECT(2);
        }
        UNPROTECT(1);
        return list;
    });
}

}  // namespace

Rcpp::List backtestLedgerInterface(SEXP ohlc, SEXP trades, SEXP settings) {
    const LedgerSettings s = readSettings(settings);

    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();
    if (n == 0) throw std::invalid_argument("`ohlc` has no bars");

    const IntInput entryIn(listElement(trades, "trades", "Entry"));
    const std::size_t m = entryIn.size();
    const IntInput exitIn = column<INTSXP>(trades, "Exit", m);
    const IntInput sideIn = column<INTSXP>(trades, "Side", m);
    const DoubleInput weightIn = column<REALSXP>(trades, "Weight", m);
    const DoubleInput stopIn = column<REALSXP>(trades, "StopLoss", m);
    const DoubleInput trailIn = column<REALSXP>(trades, "StopTrailing", m);
    const DoubleInput targetIn = column<REALSXP>(trades, "ProfitTarget", m);
    const IntInput durationIn = column<INTSXP>(trades, "MaxDuration", m);
    std::vector<int> e0, x0;
    checkBars(entryIn.view(), exitIn.view(), static_cast<long>(n), e0, x0);

    const LedgerSignals signals{ConstArray<int>(e0.data(), m), ConstArray<int>(x0.data(), m),
                                sideIn.view(), weightIn.view(), stopIn.view(),
                                trailIn.view(), targetIn.view(), durationIn.view()};
    Rcpp::NumericVector returns = newDoubles(n), equity = newDoubles(n),
                        drawdown = newDoubles(n);
    std::vector<LedgerTrade> booked;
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
        const std::size_t t = r.trade;
        const R_xlen_t j = static_cast<R_xlen_t>(i);
        tradeCol[j] = static_cast<int>(t) + 1;
        entryCol[j] = r.entryBar + 1;
        exitCol[j] = r.outcome.exitIndex + 1;
        sideCol[j] = sideIn.view()[t];
        weightCol[j] = weightIn.view()[t];
        stopCol[j] = stopIn.view()[t];
        trailCol[j] = trailIn.view()[t];
        targetCol[j] = targetIn.view()[t];
        outcome.set(j, r);
    }

    // The trade list's own columns, then those of the outcome.
    static const char* const signalNames[] = {"Trade",    "Entry",        "Exit",
                                              "Side",     "Weight",       "StopLoss",
                                              "StopTrailing", "ProfitTarget"};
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
    for (int i = 0; i < columns; ++i) SET_VECTOR_ELT(frame, i, frameColumns[i]);
    finishList(frame, frameNames, columns, true, static_cast<R_xlen_t>(k));

    Rcpp::IntegerVector skipped = newInts(1), ruined = newInts(1);
    skipped[0] = summary.skipped;
    ruined[0] = summary.ruined < 0 ? NA_INTEGER : summary.ruined + 1;
    static const char* const resultNames[] = {"trades",  "returns", "equity", "drawdown",
                                              "skipped", "ruined",  "close",  "benchmark"};
    SEXP resultParts[] = {frame, returns, equity, drawdown, skipped, ruined, R_NilValue,
                          R_NilValue};
    int parts = 6;
    // With `buy_and_hold`, also the close as a plain vector and the account
    // that holds the instrument instead: one pass over the close here costs
    // far less than the vector operations of the same in R.
    Rcpp::NumericVector closeCopy, benchReturns, benchEquity, benchDrawdown;
    Rcpp::List bench;
    if (optionalFlag(settings, "buy_and_hold")) {
        closeCopy = newDoubles(n);
        std::memcpy(closeCopy.begin(), bars.close.data(), n * sizeof(double));
        benchReturns = newDoubles(n);
        benchEquity = newDoubles(n);
        benchDrawdown = newDoubles(n);
        buyAndHold(bars.close, s.capital, s.relative,
                   LedgerBars{viewOf(benchReturns), viewOf(benchEquity), viewOf(benchDrawdown)});
        static const char* const benchNames[] = {"returns", "equity", "drawdown"};
        bench = Rcpp::List(allocGuarded<VECSXP>(3));
        SET_VECTOR_ELT(bench, 0, benchReturns);
        SET_VECTOR_ELT(bench, 1, benchEquity);
        SET_VECTOR_ELT(bench, 2, benchDrawdown);
        finishList(bench, benchNames, 3, false, 0);
        resultParts[6] = closeCopy;
        resultParts[7] = bench;
        parts = 8;
    }
    Rcpp::List result(allocGuarded<VECSXP>(static_cast<std::size_t>(parts)));
    for (int i = 0; i < parts; ++i) SET_VECTOR_ELT(result, i, resultParts[i]);
    finishList(result, resultNames, parts, false, 0);
    return result;
}

}  // namespace vostrel
