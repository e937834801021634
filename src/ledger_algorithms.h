// A trade list played through the bars with an execution model and booked
// in money: fills at the close or the next open, slippage, commissions,
// position sizing, and the per-bar equity of the account. Bar numbers are
// 0-based; the caller has checked every bar of the trade list against the
// bars (0 .. n-1, exit >= entry, each trade's entry at or after the bar on
// which the one before it ends), so nothing here tests bounds.
#ifndef VOSTREL_LEDGER_ALGORITHMS_H
#define VOSTREL_LEDGER_ALGORITHMS_H

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "interrupts.h"
#include "trades_algorithms.h"

namespace vostrel {

enum SizeType : int { kSizeEquity = 0, kSizeValue = 1, kSizeUnits = 2 };
constexpr int kExitLiquidation = 14;  // closed at the close of the bar the account was ruined on

struct LedgerSettings {
    double tickSize;
    bool nextOpen;          // fill at the next bar's open, else at the close
    double commission;      // fraction of the traded value, per fill
    double commissionFixed; // money per fill
    double slippage;        // fraction of the fill's reference price
    double capital;         // the cash the account starts with
    double size;
    int sizeType;           // SizeType
    bool wholeUnits;
    bool relative;
};

// The signals of a trade list (element t of each array is trade t): the bar
// on which a position's run starts and the bar on which it changes, the side
// (< 0 short), the weight (|indicator| on the entry bar) and the levels.
struct LedgerSignals {
    ConstArray<int> entries;
    ConstArray<int> exits;
    ConstArray<int> sides;
    ConstArray<double> weights;
    ConstArray<double> stopLoss;
    ConstArray<double> stopTrailing;
    ConstArray<double> profitTarget;
    ConstArray<int> maxDuration;
};

// One trade the account entered. Prices without "Fill" are the reference
// prices before slippage.
struct LedgerTrade {
    std::size_t trade;  // its element in the signals
    int entryBar;       // the bar of the entry fill
    double entryPrice;
    TradeOutcome outcome;  // exit bar and price, reason, excursions
    double entryFill;
    double exitFill;
    double units;  // signed: negative for a short
    double fees;   // of both fills
    double pnl;    // net of fees
    double ret;    // pnl over the money paid for the position
};

// The per-bar results, n each.
struct LedgerBars {
    ArrayView<double> returns;
    ArrayView<double> equity;
    ArrayView<double> drawdown;
};

struct LedgerSummary {
    int skipped;  // trades of the list that were not entered
    int ruined;   // the first bar with equity 0 or less, or -1
};

namespace detail {

// Only called once a check has failed, so that the loop builds no strings.
[[noreturn]] inline void missingFillPrice(const char* column, int bar) {
    throw std::invalid_argument("`ohlc` has NA in `" + std::string(column) + "` on bar " +
                                std::to_string(bar + 1) + ", where a trade fills");
}

inline double fillPrice(ConstArray<double> prices, const char* column, int bar) {
    const double p = prices[static_cast<std::size_t>(bar)];
    if (std::isnan(p)) missingFillPrice(column, bar);
    return p;
}

// The fees of a fill of u signed units at price f: commission on the traded
// value plus the fixed fee per fill, stops and targets included.
inline double fillFees(const LedgerSettings& s, double u, double f) {
    return s.commission * std::fabs(u) * f + s.commissionFixed;
}

// The units an entry buys (before its side's sign): `size * weight` is a
// fraction of `equity`, money, or units; whole_units rounds down. Not above
// 0 means no trade.
inline double entryUnits(const LedgerSettings& s, double weight, double equity,
                         double entryFill) {
    const double amount = s.size * weight;
    double units = amount;
    if (s.sizeType == kSizeEquity) {
        units = amount * equity / entryFill;
    } else if (s.sizeType == kSizeValue) {
        units = amount / entryFill;
    }
    if (s.wholeUnits) units = std::floor(units);
    return units;
}

// The per-bar returns, equity and drawdown of an account, written bar by
// bar from its equity in money once everything on the bar is booked.
class EquityCurve {
public:
    EquityCurve(bool relative, double capital, const LedgerBars& out)
        : relative_(relative), capital_(capital), out_(out), previous_(capital),
          peak_(relative ? capital : 0) {}

    void write(std::size_t k, double eq) {
        if (relative_) {
            // A dead account earns nothing: no return once the previous
            // equity is 0 or less.
            out_.returns[k] = previous_ <= 0 ? 0.0 : eq / previous_ - 1;
            out_.equity[k] = eq;
            if (eq > peak_) peak_ = eq;
            out_.drawdown[k] = eq / peak_ - 1;
        } else {
            const double profit = eq - capital_;
            out_.returns[k] = eq - previous_;
            out_.equity[k] = profit;
            if (profit > peak_) peak_ = profit;
            out_.drawdown[k] = profit - peak_;
        }
        previous_ = eq;
    }

    // Bars k .. end - 1 (k < end) at one equity, as write() gives them bar
    // by bar: once the first is written the rest repeat it exactly, with a
    // return of 0 and the same drawdown (for finite equity, x / x is 1 and
    // x - x is 0, and the peak cannot move), so only the first divides. Flat
    // stretches between trades are most of the bars of many strategies.
    void writeRepeated(std::size_t k, std::size_t end, double eq) {
        write(k, eq);
        if (!std::isfinite(eq)) {
            for (++k; k < end; ++k) write(k, eq);
            return;
        }
        const double value = out_.equity[k];
        const double drawdown = out_.drawdown[k];
        for (++k; k < end; ++k) {
            out_.returns[k] = 0.0;
            out_.equity[k] = value;
            out_.drawdown[k] = drawdown;
        }
    }

    // Bars k .. end - 1 of an account holding `held` units beside `cash`,
    // each at its equity cash + held * close, exactly as write() gives them
    // bar by bar. The running state stays in locals for the loop: the
    // stores to the outputs could alias the members and would otherwise
    // reload them on every bar. Returns the first of the bars with equity 0
    // or less, or -1.
    long writeHeld(std::size_t k, std::size_t end, double cash, double held,
                   ConstArray<double> close) {
        double* const returns = out_.returns.data();
        double* const equity = out_.equity.data();
        double* const drawdown = out_.drawdown.data();
        const double* const price = close.data();
        double previous = previous_;
        double peak = peak_;
        long ruined = -1;
        if (relative_) {
            for (; k < end; ++k) {
                const double eq = cash + held * price[k];
                returns[k] = previous <= 0 ? 0.0 : eq / previous - 1;
                equity[k] = eq;
                if (eq > peak) peak = eq;
                drawdown[k] = eq / peak - 1;
                previous = eq;
                if (ruined < 0 && eq <= 0) ruined = static_cast<long>(k);
            }
        } else {
            const double capital = capital_;
            for (; k < end; ++k) {
                const double eq = cash + held * price[k];
                const double profit = eq - capital;
                returns[k] = eq - previous;
                equity[k] = profit;
                if (profit > peak) peak = profit;
                drawdown[k] = profit - peak;
                previous = eq;
                if (ruined < 0 && eq <= 0) ruined = static_cast<long>(k);
            }
        }
        previous_ = previous;
        peak_ = peak;
        return ruined;
    }

private:
    bool relative_;
    double capital_;
    LedgerBars out_;
    double previous_;  // equity of the bar before (capital before the first)
    double peak_;      // running maximum: of capital and equity, or of 0 and profit
};

// The account while the list is booked: cash, the units held, and the next
// bar whose equity is still to be written.
class Account {
public:
    Account(const LedgerSettings& s, ConstArray<double> close, const LedgerBars& out)
        : s_(s), close_(close), curve_(s.relative, s.capital, out), cash_(s.capital) {}

    double cash() const { return cash_; }
    double held() const { return held_; }
    int ruined() const { return ruined_; }

    // A fill of u signed units at price f moves cash by -u * f minus the
    // fees; returns the fees.
    double fill(double u, double f) {
        const double fees = fillFees(s_, u, f);
        cash_ -= u * f + fees;
        held_ += u;
        return fees;
    }

    // Writes the equity of the bars up to `bar` (exclusive) with the units
    // now held: cash plus units times the close. A bar is written only once
    // everything on it is booked, so an exit bar has the position already
    // closed and a reversal bar holds the new position.
    void writeUntil(int bar) {
        if (next_ >= bar) return;
        if (held_ == 0) {
            // Flat: every bar has the equity of the cash.
            curve_.writeRepeated(static_cast<std::size_t>(next_), static_cast<std::size_t>(bar),
                                 cash_);
            if (ruined_ < 0 && cash_ <= 0) ruined_ = next_;
            next_ = bar;
            return;
        }
        const long low = curve_.writeHeld(static_cast<std::size_t>(next_),
                                          static_cast<std::size_t>(bar), cash_, held_, close_);
        // Ruin: from the first bar with no money left, nothing is opened.
        if (ruined_ < 0 && low >= 0) ruined_ = static_cast<int>(low);
        next_ = bar;
    }

private:
    const LedgerSettings& s_;
    ConstArray<double> close_;
    EquityCurve curve_;
    double cash_;
    double held_ = 0;
    int next_ = 0;
    int ruined_ = -1;
};

// Slippage moves fills only, and always against the trader: a buy fills
// above the reference price, a sell below it.
inline double buyFill(double p, double slippage) { return p * (1 + slippage); }
inline double sellFill(double p, double slippage) { return p * (1 - slippage); }

}  // namespace detail

// Books the trade list on an account that starts with `capital` in cash.
// `trades` receives the trades entered, in order (it is cleared first; the
// caller reserves it). Trades the account does not enter (no whole unit, a
// weight of 0, ruin, a signal on the last bar) are counted in `skipped`.
// Throws std::invalid_argument when a price a fill needs is NA; `out` is
// then partly written and must be discarded.
inline LedgerSummary backtestLedger(const Bars& bars, const LedgerSignals& signals,
                                    const LedgerSettings& s, std::vector<LedgerTrade>& trades,
                                    const LedgerBars& out, InterruptPoll& poll) {
    const int n = static_cast<int>(bars.close.size());
    const int last = n - 1;
    const std::size_t m = signals.entries.size();
    detail::Account account(s, bars.close, out);
    trades.clear();
    LedgerSummary summary{0, -1};

    for (std::size_t t = 0; t < m; ++t) {
        const int e = signals.entries[t];
        const int x = signals.exits[t];
        // A signal on the last bar has no bar left to trade on.
        if (e >= last) {
            ++summary.skipped;
            continue;
        }
        const bool isShort = signals.sides[t] < 0;
        const TradeSettings ts = tradeSettings(signals.sides[t], signals.stopLoss[t],
                                               signals.stopTrailing[t],
                                               signals.profitTarget[t], signals.maxDuration[t]);

        // Close fills enter at the close of the signal bar e; next-open fills
        // at the open of E = e + 1.
        const int entryBar = s.nextOpen ? e + 1 : e;
        // Everything before the entry bar is booked: the trade before this
        // one has exited on or before it (exits come before entries on a
        // bar), so the account is flat and its bars up to here are known.
        account.writeUntil(entryBar);
        if (account.ruined() >= 0) {
            ++summary.skipped;
            continue;
        }
        const double entry = s.nextOpen ? detail::fillPrice(bars.open, "open", entryBar)
                                        : detail::fillPrice(bars.close, "close", entryBar);
        const double entryFill = isShort ? detail::sellFill(entry, s.slippage)
                                         : detail::buyFill(entry, s.slippage);
        // The equity at the time of the fill: cash plus the units held at
        // the fill's reference price, after any exit on this bar.
        const double equityNow = account.cash() + account.held() * entry;

        const double units = detail::entryUnits(s, signals.weights[t], equityNow, entryFill);
        if (!(equityNow > 0) || !(units > 0)) {
            ++summary.skipped;
            continue;
        }

        // The walk through the bars: close fills as processTrade plays them
        // (bars e + 1 .. x); next-open fills through bar E from its open on,
        // then the bars after it up to x. Stops and targets are set from the
        // reference entry price, and both stops may be active at once.
        detail::TradeState st = detail::openTrade(ts, entry, s.tickSize, true);
        const int first = s.nextOpen ? entryBar : e + 1;
        int index = 0;
        double price = 0;
        int reason = kExitWindowEnd;
        const bool fired = detail::playTrade(st, bars, isShort, first, x, entryBar,
                                             ts.maxDuration, s.nextOpen, index, price, reason);
        if (fired) {
            // A duration exit fills at the close, which may be missing; the
            // other exits fill at prices their tests compared.
            if (std::isnan(price)) detail::missingFillPrice("close", index);
        } else if (!s.nextOpen || x == last) {
            // Nothing fired: close fills leave at the close of x; next-open
            // fills too when x is the last bar, as there is no bar after it.
            index = x;
            price = detail::fillPrice(bars.close, "close", x);
        } else {
            // Next-open fills leave at the open of the bar after the signal;
            // the trade saw that price.
            index = x + 1;
            price = detail::fillPrice(bars.open, "open", index);
            st.lowest = lower(st.lowest, price);
            st.highest = higher(st.highest, price);
        }

        LedgerTrade r;
        r.trade = t;
        r.entryBar = entryBar;
        r.entryPrice = entry;
        r.outcome = detail::finishTrade(st, isShort, entry, index, price, reason);
        r.entryFill = entryFill;
        r.exitFill = isShort ? detail::buyFill(price, s.slippage)
                             : detail::sellFill(price, s.slippage);
        r.units = isShort ? -units : units;

        // Entry, the bars held, then the exit on its bar; the exit bar's
        // equity is written later, once any entry on it is booked too.
        r.fees = account.fill(r.units, r.entryFill);
        account.writeUntil(index);
        r.fees += account.fill(-r.units, r.exitFill);
        r.pnl = r.units * (r.exitFill - r.entryFill) - r.fees;
        r.ret = r.pnl / (units * r.entryFill);
        trades.push_back(r);
        poll(static_cast<std::size_t>(index - entryBar) + 1);
    }
    account.writeUntil(n);
    summary.ruined = account.ruined();
    return summary;
}

// The account that puts its capital into the instrument on the first bar
// and holds it to the last: backtest()'s buy-and-hold benchmark, computed to
// the bit as benchmark_series() computes a user's benchmark in R. The
// returns are the simple returns of `close` (0 on the first bar); the equity
// compounds them in long double, as cumprod() does; the running peak
// propagates NA as cummax() does and is at least the capital. In absolute
// mode the equity is the profit and the drawdown is in money; the returns
// stay rates. A missing close leaves the returns beside it missing and the
// equity missing from there on, as in R.
inline void buyAndHold(ConstArray<double> close, double capital, bool relative,
                       const LedgerBars& out) {
    const std::size_t n = close.size();
    long double growth = 1;
    double runningMax = -HUGE_VAL;
    const double lowestPeak = relative ? capital : 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double r = k == 0 ? 0.0 : close[k] / close[k - 1] - 1;
        // 1 + r is rounded to a double before it is multiplied, as R adds
        // the vectors before cumprod() sees them.
        const double factor = 1 + r;
        growth *= factor;
        double eq = capital * static_cast<double>(growth);
        if (!relative) eq = eq - capital;
        if (std::isnan(eq) || std::isnan(runningMax)) {
            runningMax = runningMax + eq;
        } else {
            runningMax = runningMax > eq ? runningMax : eq;
        }
        const double peak = lowestPeak > runningMax ? lowestPeak : runningMax;
        out.returns[k] = r;
        out.equity[k] = eq;
        out.drawdown[k] = relative ? eq / peak - 1 : eq - peak;
    }
}

}  // namespace vostrel

#endif
