#include "portfolio.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.h"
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

}  // namespace

Rcpp::List portfolioLedgerInterface(SEXP bars, SEXP times, SEXP trades, SEXP costs,
                                    int nTimes, const PortfolioSettings& settings) {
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
        p.rules = instrumentCosts.rulesOf(i, settings.nextOpen, settings.capital,
                                                settings.relative);
    }

    const std::size_t rows = static_cast<std::size_t>(nTimes);
    Rcpp::NumericVector returns = newDoubles(rows), equity = newDoubles(rows),
                        drawdown = newDoubles(rows), cash = newDoubles(rows),
                        value = newDoubles(rows * k);
    // The value held in each instrument as a matrix of one row per time, so
    // that R need not copy it to give it its dimensions.
    Rcpp::unwindProtect([&] {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = nTimes;
        INTEGER(dim)[1] = static_cast<int>(k);
        Rf_setAttrib(value, R_DimSymbol, dim);
        UNPROTECT(1);
        return R_NilValue;
    });
    std::vector<PortfolioTrade> booked;
    booked.reserve(bookable);
    InterruptPoll poll = userInterrupts();
    const PortfolioSummary summary = portfolioLedger(
        instruments, settings, nTimes, booked,
        PortfolioBars{LedgerBars{viewOf(returns), viewOf(equity), viewOf(drawdown)},
                      viewOf(cash), viewOf(value)},
        poll);

    // The trades as columns in the order of their entries, named by the
    // caller: instrument, trade of its list, entry and exit bar and time
    // (1-based), then as the single ledger gives them.
    const std::size_t nt = booked.size();
    Rcpp::IntegerVector instCol = newInts(nt), tradeCol = newInts(nt), entryCol = newInts(nt),
                        exitCol = newInts(nt), entryAt = newInts(nt), exitAt = newInts(nt);
    LedgerTradeColumns outcome(nt);
    for (std::size_t j = 0; j < nt; ++j) {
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
    Rcpp::IntegerVector skipped = newInts(k), cut = newInts(k), ruined = newInts(1),
                        accountRuined = newInts(k);
    const auto oneBased = [](int time) { return time < 0 ? NA_INTEGER : time + 1; };
    for (std::size_t i = 0; i < k; ++i) {
        skipped[static_cast<R_xlen_t>(i)] = summary.skipped[i];
        cut[static_cast<R_xlen_t>(i)] = summary.cut[i];
        accountRuined[static_cast<R_xlen_t>(i)] = oneBased(summary.accountRuined[i]);
    }
    ruined[0] = oneBased(summary.ruined);

    const int nParts = 6 + LedgerTradeColumns::count;
    SEXP tradeParts[nParts] = {instCol, tradeCol, entryCol, exitCol, entryAt, exitAt};
    outcome.parts(tradeParts + 6);
    Rcpp::List tradeList(allocGuarded<VECSXP>(static_cast<std::size_t>(nParts)));
    for (int j = 0; j < nParts; ++j) SET_VECTOR_ELT(tradeList, j, tradeParts[j]);
    const SEXP parts[] = {tradeList, returns, equity, drawdown,     cash,
                          value,     skipped, cut,    ruined,       accountRuined};
    const int nResult = static_cast<int>(sizeof parts / sizeof parts[0]);
    Rcpp::List result(allocGuarded<VECSXP>(static_cast<std::size_t>(nResult)));
    for (int j = 0; j < nResult; ++j) SET_VECTOR_ELT(result, j, parts[j]);
    return result;
}

}  // namespace vostrel
