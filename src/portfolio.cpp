#include "portfolio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest_algorithms.h"
#include "bar_checks_algorithms.h"
#include "boundary.h"
#include "deferred.h"
#include "ledger_columns.h"
#include "ledger_inputs.h"

namespace vostrel {

namespace {

// `what[[i]]` as the user would write it.
std::string itemName(const char* what, std::size_t i) {
    return "`" + std::string(what) + "[[" + std::to_string(i + 1) + "]]`";
}

// A list of exactly k elements.
R_xlen_t requireList(SEXP x, const char* what, R_xlen_t k) {
    if (TYPEOF(x) != VECSXP) throw std::invalid_argument("`" + std::string(what) + "` must be a list");
    const R_xlen_t n = Rf_xlength(x);
    if (k >= 0) {
        requireOnePer("`" + std::string(what) + "`", static_cast<std::size_t>(n), "instrument",
                      static_cast<std::size_t>(k));
    }
    return n;
}

// What the engine reads of one instrument, kept alive while it runs: the R
// vectors read in place or coerced, and the 0-based bars and times.
struct InstrumentInput {
    std::unique_ptr<DoubleInput> prices;
    std::unique_ptr<TradeSignals> trades;
    std::vector<int> times;
    std::vector<int> session;  // the session code of each bar, that of its time
    std::unique_ptr<DoubleInput> targets;  // with scaling, the target of each bar
};

// The entry orders, re-entry and borrow rate of the instruments: columns
// of `costs` (one number per instrument) that may be left out (market
// entries, no re-entry, no fee), read once.
class OrderColumns {
public:
    OrderColumns(SEXP costs, std::size_t k)
        : order_(column(costs, "entry_order", k)), offset_(column(costs, "entry_offset", k)),
          expiry_(column(costs, "entry_expiry", k)), reenter_(column(costs, "reenter", k)),
          cooldown_(column(costs, "cooldown", k)), borrow_(column(costs, "borrow_rate", k)) {}

    // Those of instrument i, into `s`.
    void read(std::size_t i, ExecutionRules& s) const {
        s.entryOrder =
            entryOrderOf(memberAt("costs", "entry_order", i), at(order_, i, kOrderMarket));
        s.entryOffset = rate(at(offset_, i, 0), "entry_offset", i);
        s.entryExpiry = count(at(expiry_, i, 1), "entry_expiry", i, 1);
        s.reenter = at(reenter_, i, 0) != 0;
        s.cooldown = count(at(cooldown_, i, 0), "cooldown", i, 0);
        s.borrowRate = rate(at(borrow_, i, 0), "borrow_rate", i);
    }

private:
    using Column = std::unique_ptr<DoubleInput>;
    static Column column(SEXP costs, const char* name, std::size_t k) {
        if (!hasSetting(costs, name)) return Column();
        return Column(new DoubleInput(listColumn<REALSXP>(costs, "costs", name, "instrument", k)));
    }
    static double at(const Column& c, std::size_t i, double absent) {
        return c ? c->view()[i] : absent;
    }
    static double rate(double x, const char* name, std::size_t i) {
        if (!(x >= 0) || !std::isfinite(x)) {
            throw std::invalid_argument(memberAt("costs", name, i) + " is " + numberText(x) +
                                        ", not a finite number of at least 0");
        }
        return x;
    }
    static int count(double x, const char* name, std::size_t i, int lower) {
        if (!(x >= lower && x <= 2147483647.0 && x == std::floor(x))) {
            throw std::invalid_argument(memberAt("costs", name, i) + " is " + numberText(x) +
                                        ", not a whole number of at least " +
                                        std::to_string(lower));
        }
        return static_cast<int>(x);
    }

    Column order_, offset_, expiry_, reenter_, cooldown_, borrow_;
};

// The times of the bars of instrument i: 1 .. nTimes, strictly increasing,
// one per bar; made 0-based. Bars on every time (as many as there are
// times) can only be on 1 .. nTimes: `out` is then left empty, which says
// so, rather than made a copy of them.
void readTimes(SEXP x, std::size_t i, std::size_t n, int nTimes, std::vector<int>& out) {
    const IntInput in(x);
    const std::string what = itemName("times", i);
    requireOnePer(what, in.size(), "bar", n);
    const ConstArray<int> t = in.view();
    out.clear();
    if (n == static_cast<std::size_t>(nTimes)) {
        std::size_t r = 0;
        while (r < n && t[r] == static_cast<int>(r) + 1) ++r;
        if (r == n) return;
    }
    out.resize(n);
    long lo = 1;
    for (std::size_t r = 0; r < n; ++r) {
        const int v = t[r];
        if (!barInRange(v, lo, nTimes)) {
            barOutOfRange("`times[[" + std::to_string(i + 1) + "]][" + std::to_string(r + 1) +
                              "]`",
                          v, lo, nTimes);
        }
        out[r] = v - 1;
        lo = static_cast<long>(v) + 1;
    }
}

// The value matrix of a portfolio (one row per time, one column per
// instrument: the market value of the position held at each close) is made
// when it is first read, not by the ledger: at 1000 instruments of 1e5 bars
// it is 800 MB that most callers never look at. It is an ALTREP vector of
// doubles that keeps what it is made from, the instruments' bars and times
// and the trades' instrument, entry bar, entry and exit times and units
// (deferred.h), and makes itself once, on the first read of its data or of
// an element. Everything else (its dimensions, identical(), saveRDS(),
// duplicating it) reads it as a plain matrix; it serializes as one.
namespace deferred_value {

enum Part { kBars, kTimes, kInstrument, kEntryBar, kEntryAt, kExitAt, kUnits, kRows, kParts };

// The deferred value matrix of `rows` times of the instruments' bar
// matrices `bars` (named by instrument, or not) with the 1-based times of
// their bars, and of the trades' columns.
SEXP matrix(const std::vector<SEXP>& bars, SEXP times, SEXP names, SEXP instrument,
            SEXP entryBar, SEXP entryAt, SEXP exitAt, SEXP units, int rows) {
    return Rcpp::unwindProtect([&] {
        const R_xlen_t k = static_cast<R_xlen_t>(bars.size());
        SEXP parts = PROTECT(Rf_allocVector(VECSXP, kParts));
        SEXP barList = Rf_allocVector(VECSXP, k);
        SET_VECTOR_ELT(parts, kBars, barList);
        for (R_xlen_t i = 0; i < k; ++i) SET_VECTOR_ELT(barList, i, bars[static_cast<std::size_t>(i)]);
        SET_VECTOR_ELT(parts, kTimes, times);
        SET_VECTOR_ELT(parts, kInstrument, instrument);
        SET_VECTOR_ELT(parts, kEntryBar, entryBar);
        SET_VECTOR_ELT(parts, kEntryAt, entryAt);
        SET_VECTOR_ELT(parts, kExitAt, exitAt);
        SET_VECTOR_ELT(parts, kUnits, units);
        SET_VECTOR_ELT(parts, kRows, Rf_ScalarInteger(rows));
        SEXP x = PROTECT(deferredPortfolioValue(
            parts, static_cast<std::size_t>(rows) * static_cast<std::size_t>(k)));
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = rows;
        INTEGER(dim)[1] = static_cast<int>(k);
        Rf_setAttrib(x, R_DimSymbol, dim);
        if (names != R_NilValue) {
            SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
            SET_VECTOR_ELT(dimnames, 1, names);
            Rf_setAttrib(x, R_DimNamesSymbol, dimnames);
            UNPROTECT(1);
        }
        UNPROTECT(3);
        return x;
    });
}

}  // namespace deferred_value

// The fills of scaled positions as a list of columns: the instrument, the
// trade's row of the table, the bar of the instrument and the time (all
// 1-based), then as backtest() gives them (fillColumns() of backtest.cpp).
SEXP portfolioFillColumns(const std::vector<PortfolioFill>& fills) {
    const std::size_t k = fills.size();
    Rcpp::IntegerVector instrument = newInts(k), trade = newInts(k), bar = newInts(k),
                        time = newInts(k), side = newInts(k), kind = newInts(k);
    Rcpp::NumericVector units = newDoubles(k), price = newDoubles(k), fees = newDoubles(k);
    for (std::size_t i = 0; i < k; ++i) {
        const LedgerFill& f = fills[i].fill;
        const R_xlen_t j = static_cast<R_xlen_t>(i);
        instrument[j] = static_cast<int>(fills[i].instrument) + 1;
        trade[j] = static_cast<int>(f.row) + 1;
        bar[j] = f.bar + 1;
        time[j] = fills[i].time + 1;
        side[j] = f.units > 0 ? 1 : -1;
        units[j] = std::fabs(f.units);
        price[j] = f.price;
        fees[j] = f.fees;
        kind[j] = f.kind;
    }
    const SEXP parts[] = {instrument, trade, bar, time, side, units, price, fees, kind};
    const int count = static_cast<int>(sizeof parts / sizeof parts[0]);
    Rcpp::List out(allocGuarded<VECSXP>(static_cast<std::size_t>(count)));
    for (int j = 0; j < count; ++j) SET_VECTOR_ELT(out, j, parts[j]);
    return out;
}

// The spans over which scaled positions held the same units, as the value
// matrix reads trades (deferred_value): from each fill to the next of its
// position, with the units held after it.
struct HeldSpans {
    Rcpp::IntegerVector instrument, bar, from, to;
    Rcpp::NumericVector units;

    explicit HeldSpans(const std::vector<PortfolioFill>& fills, std::size_t positions) {
        std::vector<std::size_t> last(positions, fills.size());
        std::vector<double> held(positions, 0.0);
        std::size_t k = 0;
        for (const PortfolioFill& f : fills) k += f.fill.kind == kFillEntry ? 0 : 1;
        instrument = newInts(k);
        bar = newInts(k);
        from = newInts(k);
        to = newInts(k);
        units = newDoubles(k);
        R_xlen_t j = 0;
        for (std::size_t q = 0; q < fills.size(); ++q) {
            const PortfolioFill& f = fills[q];
            const std::size_t row = f.fill.row;
            if (last[row] < fills.size()) {
                const PortfolioFill& before = fills[last[row]];
                instrument[j] = static_cast<int>(before.instrument) + 1;
                bar[j] = before.fill.bar + 1;
                from[j] = before.time + 1;
                to[j] = f.time + 1;
                units[j] = held[row];
                ++j;
            }
            held[row] += f.fill.units;
            last[row] = q;
        }
    }
};

}  // namespace

// Writes the matrix of `parts` to `out`: zero, and each trade's units times
// the close of its instrument's last bar on each time from the time of its
// entry to the time before its exit. Only R reads and writes, so that an R
// error here (an ALTREP times vector that fails) unwinds nothing.
void fillPortfolioValue(SEXP parts, double* out) {
    using namespace deferred_value;
    const SEXP bars = VECTOR_ELT(parts, kBars), times = VECTOR_ELT(parts, kTimes);
    const std::size_t rows = static_cast<std::size_t>(INTEGER(VECTOR_ELT(parts, kRows))[0]);
    const std::size_t k = static_cast<std::size_t>(Rf_xlength(bars));
    std::memset(out, 0, rows * k * sizeof(double));
    const SEXP inst = VECTOR_ELT(parts, kInstrument);
    const int* instrument = INTEGER(inst);
    const int* entryBar = INTEGER(VECTOR_ELT(parts, kEntryBar));
    const int* entryAt = INTEGER(VECTOR_ELT(parts, kEntryAt));
    const int* exitAt = INTEGER(VECTOR_ELT(parts, kExitAt));
    const double* units = REAL(VECTOR_ELT(parts, kUnits));
    const R_xlen_t nt = Rf_xlength(inst);
    for (R_xlen_t q = 0; q < nt; ++q) {
        const std::size_t i = static_cast<std::size_t>(instrument[q] - 1);
        const SEXP m = VECTOR_ELT(bars, static_cast<R_xlen_t>(i));
        const std::size_t n = static_cast<std::size_t>(INTEGER(Rf_getAttrib(m, R_DimSymbol))[0]);
        const double* close = REAL(m) + 3 * n;
        const int* t = INTEGER(VECTOR_ELT(times, static_cast<R_xlen_t>(i)));
        double* column = out + i * rows;
        std::size_t b = static_cast<std::size_t>(entryBar[q] - 1);
        for (int g = entryAt[q] - 1; g < exitAt[q] - 1; ++g) {
            while (b + 1 < n && t[b + 1] - 1 <= g) ++b;
            column[g] = units[q] * close[b];
        }
    }
}

// One instrument's bars read once for the checks of the portfolio: with
// `check`, c(bar, problem, column) of the first impossible bar as
// checkBarsInterface() gives them (bar 0 when every bar is fine), else
// zeros; and the largest finite |price| of the bars, which the tick must
// reach (that of the bars before the first impossible one when one is).
Rcpp::NumericVector portfolioBarScanInterface(SEXP ohlc, bool check, bool positive) {
    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    Rcpp::NumericVector out = newDoubles(4);
    std::fill(out.begin(), out.end(), 0.0);
    if (!check) {
        out[3] = barPriceReach(bars);
        return out;
    }
    const std::size_t n = bars.close.size();
    InterruptPoll poll = userInterrupts();
    double reach = 0;
    const BarFault fault = firstBadBarWithReach(bars, positive, poll, reach);
    out[0] = fault.bar == n ? 0 : static_cast<double>(fault.bar + 1);
    out[1] = fault.problem;
    out[2] = fault.column + 1;
    out[3] = reach;
    return out;
}

Rcpp::List portfolioLedgerInterface(SEXP bars, SEXP times, SEXP trades, SEXP costs,
                                    int nTimes, PortfolioSettings settings, SEXP account) {
    const R_xlen_t kk = requireList(bars, "bars", -1);
    if (kk == 0) throw std::invalid_argument("`bars` has no instruments");
    requireList(times, "times", kk);
    requireList(trades, "trades", kk);
    if (nTimes < 1) throw std::invalid_argument("`nTimes` is " + std::to_string(nTimes) + ", not a count of times");
    const std::size_t k = static_cast<std::size_t>(kk);
    if (settings.cashLimit != kCashCut && settings.cashLimit != kCashSkip &&
        settings.cashLimit != kCashBorrow) {
        throw std::invalid_argument("`cashLimit` is " + std::to_string(settings.cashLimit) +
                                    ", not 0 (cut), 1 (skip) or 2 (borrow)");
    }

    const InstrumentCosts instrumentCosts(costs, k);
    const OrderColumns orderColumns(costs, k);
    // The rules of the account (each may be left out: off), its times in
    // seconds for the rates and the session code of each time.
    ExecutionRules accountRules{};
    if (!Rf_isNull(account)) readFinancingRules(account, accountRules, "account");
    accountRules.borrowRate = 0;
    settings.cashRate = accountRules.cashRate;
    settings.cashInterest = accountRules.cashInterest;
    settings.maintenanceMargin = accountRules.maintenanceMargin;
    settings.flatAtClose = accountRules.flatAtClose;
    settings.session = accountRules.session;
    settings.scaled = !Rf_isNull(account) && optionalSettingFlag(account, "scale_adjust", "account");
    settings.perTime = settings.cashRate > 0 || settings.maintenanceMargin > 0 ||
                       settings.session.size() != 0 || settings.scaled;

    std::vector<InstrumentInput> inputs(k);
    std::vector<PortfolioInstrument> instruments(k);
    std::size_t bookable = 0;
    for (std::size_t i = 0; i < k; ++i) {
        InstrumentInput& in = inputs[i];
        in.prices.reset(new DoubleInput(VECTOR_ELT(bars, static_cast<R_xlen_t>(i))));
        PortfolioInstrument& p = instruments[i];
        p.bars = barMatrix(*in.prices);
        const std::size_t n = p.bars.close.size();
        if (n == 0) throw std::invalid_argument(itemName("bars", i) + " has no bars");
        readTimes(VECTOR_ELT(times, static_cast<R_xlen_t>(i)), i, n, nTimes, in.times);
        in.trades.reset(new TradeSignals(VECTOR_ELT(trades, static_cast<R_xlen_t>(i)),
                                      "trades[[" + std::to_string(i + 1) + "]]",
                                      static_cast<long>(n), true));
        bookable += in.trades->size();
        p.times = ConstArray<int>(in.times.data(), in.times.size());
        p.signals = in.trades->signals();
        if (settings.scaled) {
            in.targets.reset(new DoubleInput(listColumn<REALSXP>(
                VECTOR_ELT(trades, static_cast<R_xlen_t>(i)),
                "trades[[" + std::to_string(i + 1) + "]]", "Target", "bar", n)));
            p.targets = in.targets->view();
        }
        p.rules = instrumentCosts.rulesOf(i, settings.nextOpen, settings.capital,
                                                settings.relative);
        orderColumns.read(i, p.rules);
        settings.perTime = settings.perTime || p.rules.entryOrder != kOrderMarket ||
                           p.rules.reenter || p.rules.borrowRate > 0;
        accountRules.borrowRate = std::max(accountRules.borrowRate, p.rules.borrowRate);
        if (settings.session.size() != 0) {
            p.rules.flatAtClose = settings.flatAtClose;
            in.session.resize(n);
            for (std::size_t b = 0; b < n; ++b) {
                const std::size_t at = in.times.empty() ? b : static_cast<std::size_t>(in.times[b]);
                if (at < settings.session.size()) in.session[b] = settings.session[at];
            }
            p.rules.session = ConstArray<int>(in.session.data(), n);
        }
    }
    // The times and session codes fit the times of the portfolio.
    checkBarRules(accountRules, static_cast<std::size_t>(nTimes), "account");
    if (financed(accountRules)) settings.seconds = accountRules.times;

    const std::size_t rows = static_cast<std::size_t>(nTimes);
    Rcpp::NumericVector returns = newDoubles(rows), equity = newDoubles(rows),
                        drawdown = newDoubles(rows), cash = newDoubles(rows);
    std::vector<PortfolioTrade> booked;
    booked.reserve(bookable);
    InterruptPoll poll = userInterrupts();
    const PortfolioSummary summary = portfolioLedger(
        instruments, settings, nTimes, booked,
        PortfolioBars{LedgerBars{viewOf(returns), viewOf(equity), viewOf(drawdown)},
                      viewOf(cash), ArrayView<double>()},
        poll);

    // The trades as columns in the order of their entries, named by the
    // caller: instrument, trade of its list, entry and exit bar and time
    // (1-based), then as the single ledger gives them.
    const std::size_t nt = booked.size();
    Rcpp::IntegerVector instCol = newInts(nt), tradeCol = newInts(nt), entryCol = newInts(nt),
                        exitCol = newInts(nt), entryAt = newInts(nt), exitAt = newInts(nt);
    LedgerTradeColumns outcome(nt);
    // The order of the entries reads the booked trades out of their order
    // (one run per instrument, interleaved): each is asked for from memory
    // some trades ahead of its turn.
    constexpr std::size_t ahead = 8;
    for (std::size_t j = 0; j < nt; ++j) {
        if (j + ahead < nt) {
            const char* next = reinterpret_cast<const char*>(&booked[summary.order[j + ahead]]);
            for (std::size_t at = 0; at < sizeof(PortfolioTrade); at += 64) {
                __builtin_prefetch(next + at);
            }
        }
        const PortfolioTrade& b = booked[summary.order[j]];
        const LedgerTrade& r = b.trade;
        const R_xlen_t q = static_cast<R_xlen_t>(j);
        instCol[q] = static_cast<int>(b.instrument) + 1;
        tradeCol[q] = static_cast<int>(r.trade) + 1;
        entryCol[q] = r.entryBar + 1;
        exitCol[q] = r.outcome.exitIndex + 1;
        entryAt[q] = b.entryTime + 1;
        exitAt[q] = b.exitTime + 1;
        outcome.set(q, r);
    }
    std::vector<SEXP> prices(k);
    for (std::size_t i = 0; i < k; ++i) prices[i] = inputs[i].prices->object();
    // A scaled position holds the units of its last fill, not those it opened.
    const HeldSpans spans(settings.scaled ? summary.fills : std::vector<PortfolioFill>(), nt);
    const SEXP value =
        settings.scaled
            ? deferred_value::matrix(prices, times, Rf_getAttrib(bars, R_NamesSymbol),
                                     spans.instrument, spans.bar, spans.from, spans.to,
                                     spans.units, nTimes)
            : deferred_value::matrix(prices, times, Rf_getAttrib(bars, R_NamesSymbol), instCol,
                                     entryCol, entryAt, exitAt, outcome.units, nTimes);
    Rcpp::RObject keepValue(value);
    Rcpp::IntegerVector skipped = newInts(k), cut = newInts(k), ruined = newInts(1),
                        accountRuined = newInts(k), cancelled = newInts(k);
    Rcpp::NumericVector financing = newDoubles(1);
    financing[0] = summary.financing;
    const auto oneBased = [](int time) { return time < 0 ? NA_INTEGER : time + 1; };
    for (std::size_t i = 0; i < k; ++i) {
        skipped[static_cast<R_xlen_t>(i)] = summary.skipped[i];
        cut[static_cast<R_xlen_t>(i)] = summary.cut[i];
        cancelled[static_cast<R_xlen_t>(i)] = summary.cancelled[i];
        accountRuined[static_cast<R_xlen_t>(i)] = oneBased(summary.accountRuined[i]);
    }
    ruined[0] = oneBased(summary.ruined);

    const int nParts = 6 + LedgerTradeColumns::count;
    SEXP tradeParts[nParts] = {instCol, tradeCol, entryCol, exitCol, entryAt, exitAt};
    outcome.parts(tradeParts + 6);
    Rcpp::List tradeList(allocGuarded<VECSXP>(static_cast<std::size_t>(nParts)));
    for (int j = 0; j < nParts; ++j) SET_VECTOR_ELT(tradeList, j, tradeParts[j]);
    // Scaled positions end the list with their fills.
    const Rcpp::RObject fillList(settings.scaled ? portfolioFillColumns(summary.fills)
                                                 : R_NilValue);
    const SEXP parts[] = {tradeList, returns, equity,        drawdown,  cash,     value,
                          skipped,   cut,     ruined,        accountRuined, cancelled, financing,
                          fillList};
    const int nResult = static_cast<int>(sizeof parts / sizeof parts[0]) - (settings.scaled ? 0 : 1);
    Rcpp::List result(allocGuarded<VECSXP>(static_cast<std::size_t>(nResult)));
    for (int j = 0; j < nResult; ++j) SET_VECTOR_ELT(result, j, parts[j]);
    return result;
}

}  // namespace vostrel
