// One strategy over many instruments booked in one pass over the union of
// their bar times. Each instrument has its own bars, trade list and costs;
// the instruments share one cash account (or have one each). On every time
// the exits of all instruments are booked before any entry, in the order
// of the instruments, so that cash freed on a bar can be spent on it. An
// instrument with no bar on a time can neither trade nor be stopped on it
// and is valued at its last close.
//
// The trades are played by the same bar paths as backtestLedger(), one bar
// at a time, so that a portfolio of one instrument books exactly what the
// single ledger books. Bars are 0-based; the caller has checked the trade
// lists against the bars as for backtestLedger() and every instrument's
// times (0 .. times - 1, strictly increasing).
#ifndef VOSTREL_PORTFOLIO_ALGORITHMS_H
#define VOSTREL_PORTFOLIO_ALGORITHMS_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "interrupts.h"
#include "ledger_algorithms.h"
#include "trades_algorithms.h"

namespace vostrel {

// What an entry does when it needs more cash than the account has free.
enum CashLimit : int { kCashCut = 0, kCashSkip = 1, kCashBorrow = 2 };

// One instrument: its bars, the time of each of them on the union of all
// times, its trade list and its costs and sizing (the `capital`, `nextOpen`
// and `relative` of `settings` are those of the portfolio).
struct PortfolioInstrument {
    Bars bars;
    ConstArray<int> times;
    LedgerSignals signals;
    LedgerSettings settings;
};

struct PortfolioSettings {
    bool nextOpen;
    bool relative;
    double capital;  // of the whole portfolio
    bool shared;     // one cash account; else capital / k for each instrument
    int cashLimit;   // CashLimit
};

// A trade entered, with its instrument and the times of its fills.
struct PortfolioTrade {
    std::size_t instrument;
    int entryTime;
    int exitTime;
    LedgerTrade trade;
};

// The per-time results: `returns`, `equity` and `drawdown` of the whole
// portfolio and its `cash` (times elements each), and the market value of
// each instrument's position (times x k, column by column).
struct PortfolioBars {
    LedgerBars curve;
    ArrayView<double> cash;
    ArrayView<double> value;
};

// Per instrument: the trades not entered, and of those entered, the ones cut
// to the cash; the first time any account was ruined, or -1.
struct PortfolioSummary {
    std::vector<int> skipped;
    std::vector<int> cut;
    int ruined;
};

namespace detail {

// An instrument while the portfolio is booked.
struct InstrumentRun {
    std::size_t bar = 0;     // its next bar to be played
    std::size_t signal = 0;  // its next signal to be entered
    int account = 0;
    bool open = false;
    bool isShort = false;
    int maxDuration = 0;
    int signalExit = 0;  // the bar on which the open trade's signal ends
    TradeState state;
    PortfolioTrade booked;
    double held = 0;   // signed units
    double mark = 0;   // the last close seen, at which it is valued
    bool hasBar = false;  // has a bar on the time being booked
};

struct CashAccount {
    double cash = 0;
    bool ruined = false;
    std::vector<std::size_t> members;
    // The open positions at the prices of the fills of time `stamp`: their
    // value and the cash their shorts tie up. Taken on the first entry of a
    // time, once its exits are booked, and carried over its later entries,
    // so that an entry costs one pass over the members per time, not one
    // each.
    int stamp = -1;
    double openValue = 0;
    double shortTie = 0;
};

class PortfolioBook {
public:
    PortfolioBook(const std::vector<PortfolioInstrument>& in, const PortfolioSettings& s,
                  int times, std::vector<PortfolioTrade>& trades, const PortfolioBars& out)
        : in_(in), s_(s), times_(times), trades_(trades), out_(out),
          curve_(s.relative, s.capital, out.curve), runs_(in.size()),
          accounts_(s.shared ? 1 : in.size()) {
        const std::size_t k = in.size();
        const double each = s.shared ? s.capital : s.capital / static_cast<double>(k);
        for (CashAccount& a : accounts_) a.cash = each;
        for (std::size_t i = 0; i < k; ++i) {
            runs_[i].account = s.shared ? 0 : static_cast<int>(i);
            accounts_[static_cast<std::size_t>(runs_[i].account)].members.push_back(i);
            runs_[i].mark = std::numeric_limits<double>::quiet_NaN();
        }
        summary_.skipped.assign(k, 0);
        summary_.cut.assign(k, 0);
        summary_.ruined = -1;
    }

    PortfolioSummary run(InterruptPoll& poll) {
        const std::size_t k = in_.size();
        for (int g = 0; g < times_; ++g) {
            for (std::size_t i = 0; i < k; ++i) {
                const InstrumentRun& r = runs_[i];
                runs_[i].hasBar = r.bar < in_[i].times.size() && in_[i].times[r.bar] == g;
            }
            for (std::size_t i = 0; i < k; ++i) {
                if (runs_[i].hasBar && runs_[i].open) guarded(i, [&] { step(i, false, true); });
            }
            for (std::size_t i = 0; i < k; ++i) {
                if (runs_[i].hasBar && !runs_[i].open) {
                    guarded(i, [&] { enter(i, g); });
                    held(i, g);
                }
            }
            for (std::size_t i = 0; i < k; ++i) {
                InstrumentRun& r = runs_[i];
                if (!r.hasBar) continue;
                r.mark = in_[i].bars.close[r.bar];
                ++r.bar;
            }
            write(g);
            poll(k);
        }
        return summary_;
    }

private:
    // A missing fill price names the instrument's bars by their position.
    template <class F>
    void guarded(std::size_t i, F f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            const std::string ohlc = "`ohlc`";
            const std::string rest = what.compare(0, ohlc.size(), ohlc) == 0
                                         ? what.substr(ohlc.size()) : ": " + what;
            throw std::invalid_argument("`bars[[" + std::to_string(i + 1) + "]]`" + rest);
        }
    }

    // The price at which instrument j is valued when another fills now: its
    // price at the fill (this bar's open or close) if it has a bar, else its
    // last close.
    double markNow(std::size_t j) const {
        const InstrumentRun& r = runs_[j];
        if (!r.hasBar) return r.mark;
        const Bars& b = in_[j].bars;
        return s_.nextOpen ? b.open[r.bar] : b.close[r.bar];
    }

    // Plays the open trade of instrument i through its current bar (from the
    // open on when `fromOpen`, only its close-of-window test unless `play`)
    // and books the exit if the trade closes on it.
    void step(std::size_t i, bool fromOpen, bool play) {
        InstrumentRun& r = runs_[i];
        const Bars& bars = in_[i].bars;
        const int b = static_cast<int>(r.bar);
        const int last = static_cast<int>(bars.close.size()) - 1;
        const int x = r.signalExit;
        int index = b;
        double price = 0;
        int reason = kExitWindowEnd;
        bool fired = false;
        if (play && b <= x) {
            fired = r.isShort ? shortBar(r.state, bars, b, r.booked.trade.entryBar,
                                         r.maxDuration, fromOpen, price, reason)
                              : longBar(r.state, bars, b, r.booked.trade.entryBar,
                                        r.maxDuration, fromOpen, price, reason);
            // A duration exit fills at the close, which may be missing.
            if (fired && std::isnan(price)) missingFillPrice("close", b);
        }
        if (!fired) {
            if (!s_.nextOpen || x == last) {
                // Close fills leave at the close of the signal's last bar.
                if (b < x) return;
                index = x;
                price = fillPrice(bars.close, "close", x);
            } else {
                // Next-open fills leave at the open of the bar after it,
                // which the trade saw.
                if (b <= x) return;
                price = fillPrice(bars.open, "open", b);
                r.state.lowest = lower(r.state.lowest, price);
                r.state.highest = higher(r.state.highest, price);
            }
        }
        const LedgerSettings& ls = in_[i].settings;
        LedgerTrade& t = r.booked.trade;
        t.outcome = finishTrade(r.state, r.isShort, t.entryPrice, index, price, reason);
        t.exitFill = r.isShort ? buyFill(price, ls.slippage) : sellFill(price, ls.slippage);
        const double fees = fillFees(ls, -t.units, t.exitFill);
        accounts_[static_cast<std::size_t>(r.account)].cash -= -t.units * t.exitFill + fees;
        t.fees += fees;
        t.pnl = t.units * (t.exitFill - t.entryFill) - t.fees;
        t.ret = t.pnl / (std::fabs(t.units) * t.entryFill);
        r.booked.exitTime = in_[i].times[r.bar];
        r.open = false;
        r.held = 0;
        trades_.push_back(r.booked);
    }

    // Enters the signals of instrument i that fill on its current bar (more
    // than one when a trade closes on the bar it opened).
    void enter(std::size_t i, int g) {
        InstrumentRun& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const LedgerSignals& sig = inst.signals;
        const std::size_t m = sig.entries.size();
        const int last = static_cast<int>(inst.bars.close.size()) - 1;
        const int b = static_cast<int>(r.bar);
        while (!r.open && r.signal < m) {
            const std::size_t t = r.signal;
            const int e = sig.entries[t];
            // A signal on the last bar has no bar left to trade on.
            if (e >= last) {
                summary_.skipped[i] += static_cast<int>(m - t);
                r.signal = m;
                return;
            }
            const int entryBar = s_.nextOpen ? e + 1 : e;
            if (entryBar > b) return;
            ++r.signal;
            // Never for a list checked as for backtestLedger(): its entries
            // come after the bars on which the trades before them end.
            if (entryBar < b) {
                ++summary_.skipped[i];
                continue;
            }
            if (open(i, t, g)) {
                // A next-open fill plays its own bar from the open on; a
                // close fill can only end at once, on an empty window.
                step(i, s_.nextOpen, s_.nextOpen);
            }
        }
    }

    // Opens signal t of instrument i on its current bar, sized on the equity
    // of its account; false when the entry is skipped.
    bool open(std::size_t i, std::size_t t, int g) {
        InstrumentRun& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const LedgerSettings& ls = inst.settings;
        const LedgerSignals& sig = inst.signals;
        CashAccount& acc = accounts_[static_cast<std::size_t>(r.account)];
        const int b = static_cast<int>(r.bar);
        if (acc.ruined) {
            ++summary_.skipped[i];
            return false;
        }
        const bool isShort = sig.sides[t] < 0;
        const double entry = s_.nextOpen ? fillPrice(inst.bars.open, "open", b)
                                         : fillPrice(inst.bars.close, "close", b);
        const double entryFill = isShort ? sellFill(entry, ls.slippage)
                                         : buyFill(entry, ls.slippage);
        // The account's equity at the fill, and its cash that is free: a
        // short's proceeds and as much again back the short, so that it
        // ties up the cash a long of its value would.
        if (acc.stamp != g) {
            acc.openValue = 0;
            acc.shortTie = 0;
            for (std::size_t j : acc.members) {
                const InstrumentRun& o = runs_[j];
                if (!o.open) continue;
                acc.openValue += o.held * markNow(j);
                if (o.held < 0) acc.shortTie += 2 * -o.held * o.booked.trade.entryFill;
            }
            acc.stamp = g;
        }
        const double equityNow = acc.cash + acc.openValue;
        const double free = acc.cash - acc.shortTie;
        double units = entryUnits(ls, sig.weights[t], equityNow, entryFill);
        if (!(equityNow > 0) || !(units > 0)) {
            ++summary_.skipped[i];
            return false;
        }
        if (s_.cashLimit != kCashBorrow) {
            const auto spend = [&](double u) { return u * entryFill + fillFees(ls, u, entryFill); };
            if (spend(units) > free) {
                if (s_.cashLimit == kCashSkip) {
                    ++summary_.skipped[i];
                    return false;
                }
                double cut = (free - ls.commissionFixed) / (entryFill * (1 + ls.commission));
                if (ls.wholeUnits) cut = std::floor(cut);
                // The division rounds: step down to the first size the cash pays for.
                for (int k = 0; k < 64 && cut > 0 && spend(cut) > free; ++k) {
                    cut = ls.wholeUnits ? cut - 1 : std::nextafter(cut, 0.0);
                }
                if (!(cut > 0) || spend(cut) > free) {
                    ++summary_.skipped[i];
                    return false;
                }
                units = cut;
                ++summary_.cut[i];
            }
        }
        LedgerTrade& lt = r.booked.trade;
        lt.trade = t;
        lt.entryBar = b;
        lt.entryPrice = entry;
        lt.entryFill = entryFill;
        lt.units = isShort ? -units : units;
        lt.fees = fillFees(ls, lt.units, entryFill);
        acc.cash -= lt.units * entryFill + lt.fees;
        r.booked.instrument = i;
        r.booked.entryTime = g;
        r.isShort = isShort;
        r.maxDuration = sig.maxDuration[t];
        r.signalExit = sig.exits[t];
        r.state = openTrade(tradeSettings(sig.sides[t], sig.stopLoss[t], sig.stopTrailing[t],
                                          sig.profitTarget[t], sig.maxDuration[t]),
                            entry, ls.tickSize, true);
        r.held = lt.units;
        r.open = true;
        return true;
    }

    // Adds the position instrument i holds after its entries on time g to
    // the open positions its account has taken for that time (when it has:
    // an instrument that entered nothing leaves it as it was).
    void held(std::size_t i, int g) {
        const InstrumentRun& r = runs_[i];
        CashAccount& acc = accounts_[static_cast<std::size_t>(r.account)];
        if (acc.stamp != g || !r.open) return;
        acc.openValue += r.held * markNow(i);
        if (r.held < 0) acc.shortTie += 2 * -r.held * r.booked.trade.entryFill;
    }

    // The portfolio on time g, once everything on it is booked: each
    // account's cash plus its positions at their last close.
    void write(int g) {
        const std::size_t k = in_.size();
        const std::size_t at = static_cast<std::size_t>(g);
        const std::size_t rows = static_cast<std::size_t>(times_);
        double total = 0, cash = 0;
        for (std::size_t a = 0; a < accounts_.size(); ++a) {
            CashAccount& acc = accounts_[a];
            double eq = acc.cash;
            for (std::size_t j : acc.members) {
                const InstrumentRun& r = runs_[j];
                const double v = r.held == 0 ? 0.0 : r.held * r.mark;
                if (r.held != 0) eq = eq + v;
                out_.value[j * rows + at] = v;
            }
            // Ruin: from the first time with no money left, nothing is opened.
            if (!acc.ruined && eq <= 0) {
                acc.ruined = true;
                if (summary_.ruined < 0) summary_.ruined = g;
            }
            total = a == 0 ? eq : total + eq;
            cash = a == 0 ? acc.cash : cash + acc.cash;
        }
        if (k == 0) total = s_.capital;
        curve_.write(at, total);
        out_.cash[at] = cash;
    }

    const std::vector<PortfolioInstrument>& in_;
    const PortfolioSettings& s_;
    int times_;
    std::vector<PortfolioTrade>& trades_;
    PortfolioBars out_;
    EquityCurve curve_;
    std::vector<InstrumentRun> runs_;
    std::vector<CashAccount> accounts_;
    PortfolioSummary summary_;
};

}  // namespace detail

// Books every instrument's trade list on the union of `times` times.
// `trades` receives the trades entered, in the order of their exits
// (cleared first). Throws std::invalid_argument naming the instrument's
// bars (`bars[[i]]`) when a price a fill needs is NA; `out` is then partly
// written and must be discarded.
inline PortfolioSummary portfolioLedger(const std::vector<PortfolioInstrument>& instruments,
                                        const PortfolioSettings& s, int times,
                                        std::vector<PortfolioTrade>& trades,
                                        const PortfolioBars& out, InterruptPoll& poll) {
    trades.clear();
    detail::PortfolioBook book(instruments, s, times, trades, out);
    return book.run(poll);
}

}  // namespace vostrel

#endif
