// The steps of booking one trade in money, shared by the single ledger
// (backtestLedger(), which the batch of level sets runs too) and the
// portfolio (PortfolioBook): enter it (fill price, slippage, units, fees),
// play it bar by bar (the bar paths of trades_algorithms.h), and close it
// (exit fill, fees, profit, return). Each rule of execution lives here once;
// the callers keep only their own bookkeeping: the single ledger its one
// account, the portfolio its time loop, cash limits and queue of entries.
// Bar numbers are 0-based and checked by the caller.
#ifndef VOSTREL_LEDGER_STEPS_H
#define VOSTREL_LEDGER_STEPS_H

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "arrays.h"
#include "trades_algorithms.h"

namespace vostrel {

enum SizeType : int { kSizeEquity = 0, kSizeValue = 1, kSizeUnits = 2 };
constexpr int kExitLiquidation = 14;  // closed at the close of the bar the account was ruined on
constexpr int kExitMarginCall = 15;    // closed at a close whose equity was below the margin
constexpr int kExitSessionClose = 16;  // closed at the close of its session's last bar

// The session code of a bar (ExecutionRules::session).
enum SessionBar : int { kOutsideSession = 0, kInSession = 1, kSessionLastBar = 2 };

// How an entry fills: at the close or next open, or by an order resting at a
// level from the bar after its signal on.
enum EntryOrder : int { kOrderMarket = 0, kOrderLimit = 1, kOrderStop = 2 };

struct ExecutionRules {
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
    // Entry orders and re-entry.
    int entryOrder;      // EntryOrder
    double entryOffset;  // an order's distance from its signal bar's close, a fraction
    int entryExpiry;     // the bars an order works, from the bar after its signal
    bool reenter;        // a trade closed by a stop, target or time limit is followed by another
    int cooldown;        // bars from that exit to the new trade's signal
    // Financing, margin and sessions, all off by default. Rates are annual
    // and accrue per bar over the time since the bar before (actual/365).
    double borrowRate = 0;         // on the value of short positions
    double cashRate = 0;           // on negative cash, and with cashInterest earned on positive
    bool cashInterest = false;
    double maintenanceMargin = 0;  // a fraction of the gross position value; 0: no margin calls
    ConstArray<double> times{};    // seconds of each bar (n), read only with a rate above 0
    ConstArray<int> session{};     // SessionBar of each bar (n), or empty for no session
    bool flatAtClose = false;      // close every position at the last bar of its session
};

// Whether the rules accrue financing, and whether they need the per-bar
// account (financing or margin calls).
inline bool financed(const ExecutionRules& s) { return s.borrowRate > 0 || s.cashRate > 0; }
inline bool perBarAccount(const ExecutionRules& s) {
    return financed(s) || s.maintenanceMargin > 0;
}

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
    double pnl;    // net of fees (and of financing)
    double ret;    // pnl over the money paid for the position
    double financing = 0;  // borrow fees and interest while it was open, a cost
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
// value, which is |u| * |f| (a negative price, of a spread or in absolute
// mode, still costs), plus the fixed fee per fill, stops and targets
// included.
inline double fillFees(const ExecutionRules& s, double u, double f) {
    return s.commission * std::fabs(u) * std::fabs(f) + s.commissionFixed;
}

// Slippage moves fills only, and always against the trader: a buy fills
// above the reference price, a sell below it, by the fraction `slippage` of
// |p|, so that a negative price slips the same way.
inline double buyFill(double p, double slippage) {
    return p < 0 ? p * (1 - slippage) : p * (1 + slippage);
}
inline double sellFill(double p, double slippage) {
    return p < 0 ? p * (1 + slippage) : p * (1 - slippage);
}

// The reference price of an entry on bar `bar` (its open for next-open
// fills, else its close) and its fill after slippage: a long buys, a short
// sells.
struct EntryFill {
    double price;
    double fill;
};

inline EntryFill entryFillAt(const ExecutionRules& s, double p, bool isShort) {
    return EntryFill{p, isShort ? sellFill(p, s.slippage) : buyFill(p, s.slippage)};
}

inline EntryFill entryFill(const ExecutionRules& s, const Bars& bars, int bar, bool nextOpen,
                           bool isShort) {
    const double p = nextOpen ? fillPrice(bars.open, "open", bar)
                              : fillPrice(bars.close, "close", bar);
    return entryFillAt(s, p, isShort);
}

// Entry orders. A limit buys below the signal bar's close (a short's sells
// above it), a stop order buys above it (sells below): either way the
// order fills when the price comes to its level, from the open (a limit
// waits for a fall, a long stop for a rise).
inline bool orderFillsBelow(const ExecutionRules& s, bool isShort) {
    return (s.entryOrder == kOrderLimit) != isShort;
}

// The level of an order signalled at the close `close`: `entryOffset` of it
// away, rounded to the tick as every level is (a negative price mirrors the
// distance, so that a limit stays below the price).
inline double orderLevel(const ExecutionRules& s, const TickGrid& grid, double close,
                         bool isShort) {
    const double distance = orderFillsBelow(s, isShort) ? -s.entryOffset : s.entryOffset;
    return tradeLevel(distance, close, grid, true);
}

// Where an order resting at `level` fills on the bars first .. last: the
// first bar whose open is already past the level fills at that open (the
// better price for a limit, the worse for a stop), the first whose range
// reaches it fills at the level. False when none does; a missing price
// compares false and fills nothing.
struct OrderFill {
    int bar;
    double price;
    bool atOpen;
};

inline bool findOrderFill(const Bars& bars, double level, bool below, int first, int last,
                          OrderFill& fill) {
    for (int i = first; i <= last; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const double o = bars.open[k];
        const bool open = below ? o <= level : o >= level;
        if (open || (below ? bars.low[k] <= level : bars.high[k] >= level)) {
            fill = OrderFill{i, open ? o : level, open};
            return true;
        }
    }
    return false;
}

// Whole units round down.
inline double roundUnits(const ExecutionRules& s, double units) {
    return s.wholeUnits ? std::floor(units) : units;
}

// The units (before rounding) that `money` pays for at fill price f, their
// own fees and the fees their exit will cost at the same fill included:
// u * f + 2 * (commission * u * f + commission_fixed) = money. Without costs
// this is money / f to the bit.
inline double unitsPaidBy(const ExecutionRules& s, double money, double f) {
    return (money - 2 * s.commissionFixed) / (f * (1 + 2 * s.commission));
}

// The units an entry buys (before its side's sign), the sizing rule of
// every ledger: `size * weight` is a fraction of `equity` (all the entry may
// spend, fees of both fills included), money, or units; whole_units rounds
// down. 0 means no trade: an equity of 0 or less, or units not above 0 or
// not finite (a fill price of 0).
inline double entryUnits(const ExecutionRules& s, double weight, double equity,
                         double entryFill) {
    const double amount = s.size * weight;
    double units = amount;
    if (s.sizeType == kSizeEquity) {
        units = unitsPaidBy(s, amount * equity, entryFill);
    } else if (s.sizeType == kSizeValue) {
        units = amount / entryFill;
    }
    units = roundUnits(s, units);
    if (!(equity > 0) || !(units > 0) || !std::isfinite(units)) return 0;
    return units;
}

// The trade state of signal t entered at the reference price `entry`: its
// stops and targets set by the ledger's rules (both stops may be active at
// once, and a negative price mirrors the distances).
// `grid` is tickGrid(s.tickSize), for a caller that opens many signals.
inline TradeState openSignal(const LedgerSignals& sig, std::size_t t, double entry,
                             const TickGrid& grid) {
    return openTrade(tradeSettings(sig.sides[t], sig.stopLoss[t], sig.stopTrailing[t],
                                   sig.profitTarget[t], sig.maxDuration[t]),
                     entry, grid, true);
}
inline TradeState openSignal(const ExecutionRules& s, const LedgerSignals& sig, std::size_t t,
                             double entry) {
    return openSignal(sig, t, entry, tickGrid(s.tickSize));
}

// Enters signal t as trade r on bar `bar` with `units` signed units at the
// fill `at`; returns what the entry takes from the cash: its value and its
// fees.
inline double enterTrade(LedgerTrade& r, const ExecutionRules& s, std::size_t t, int bar,
                         const EntryFill& at, double units) {
    r.trade = t;
    r.entryBar = bar;
    r.entryPrice = at.price;
    r.entryFill = at.fill;
    r.units = units;
    r.financing = 0;
    r.fees = fillFees(s, units, at.fill);
    return units * at.fill + r.fees;
}

// The exit of a trade that nothing closed before the end of its signal on
// bar x: at the close of x for close fills, and for next-open fills when x
// is the last bar (there is no bar after it); else at the open of x + 1,
// which the trade saw. Sets `price` and returns the bar of the fill.
inline int signalExit(TradeState& st, const Bars& bars, int x, int last, bool nextOpen,
                      double& price) {
    if (!nextOpen || x == last) {
        price = fillPrice(bars.close, "close", x);
        return x;
    }
    price = fillPrice(bars.open, "open", x + 1);
    st.lowest = lower(st.lowest, price);
    st.highest = higher(st.highest, price);
    return x + 1;
}

// Closes trade r on bar `index` at the reference price `price` for
// `reason`, with the extremes of `st`: the exit fill after slippage, the
// fees of both fills, the profit net of fees and the return on the money
// paid for the position. Returns what the exit takes from the cash (its
// fees less its proceeds).
inline double closeTrade(LedgerTrade& r, const ExecutionRules& s, const TradeState& st,
                         bool isShort, int index, double price, int reason) {
    r.outcome = finishTrade(st, isShort, r.entryPrice, index, price, reason);
    r.exitFill = isShort ? buyFill(price, s.slippage) : sellFill(price, s.slippage);
    const double fees = fillFees(s, -r.units, r.exitFill);
    r.fees += fees;
    r.pnl = r.units * (r.exitFill - r.entryFill) - r.fees;
    if (r.financing != 0) r.pnl -= r.financing;
    r.ret = r.pnl / (std::fabs(r.units) * r.entryFill);
    return -r.units * r.exitFill + fees;
}

// Sessions (ExecutionRules::session, not empty). Whether a market fill on
// bar `bar` (at its open for next-open fills, else at its close) may be made:
// the bar is inside the session, and, when positions are closed at the end of
// each session, the fill is not at the close of a session's last bar, which
// would close it at once. sessionSignalBar(): the signal bar from which a
// trade of the signal held on bars e .. x - 1 is entered, the first such bar
// whose entry fill may be made; -1 when the signal ends first.
inline bool sessionFillBar(const ExecutionRules& s, int bar) {
    const int code = s.session[static_cast<std::size_t>(bar)];
    return code == kInSession || (code == kSessionLastBar && (s.nextOpen || !s.flatAtClose));
}

inline int sessionSignalBar(const ExecutionRules& s, int e, int x, int last) {
    const int shift = s.nextOpen ? 1 : 0;
    for (int b = e; b < x && b + shift <= last; ++b) {
        if (sessionFillBar(s, b + shift)) return b;
    }
    return -1;
}

// The signal bar at whose close an entry order of the signal held on bars
// e .. x - 1 is placed: e itself, for the order rests over the bars outside
// the session; but when positions are closed at the end of each session no
// order is placed at the close of a session's last bar, where it would rest
// over the close, and the first bar of the signal after it that is no
// session's last bar places it. -1 when the signal ends first.
inline int sessionOrderBar(const ExecutionRules& s, int e, int x, int last) {
    if (!s.flatAtClose) return e;
    for (int b = e; b < x && b < last; ++b) {
        if (s.session[static_cast<std::size_t>(b)] != kSessionLastBar) return b;
    }
    return -1;
}

// The signal bar of an entry inside a session: sessionSignalBar() for
// market entries, sessionOrderBar() for orders.
inline int sessionEntryBar(const ExecutionRules& s, int e, int x, int last) {
    return s.entryOrder == kOrderMarket ? sessionSignalBar(s, e, x, last)
                                        : sessionOrderBar(s, e, x, last);
}

// Whether an order working inside a session that did not fill on bar i,
// a bar inside the session, ends there: `worked` counts the bars inside it
// has worked (this one included), and it ends when they reach
// `entryExpiry`, or, when positions are closed at the end of each session,
// at the last bar of its session (a day order).
inline bool sessionOrderEnds(const ExecutionRules& s, int i, int& worked) {
    return ++worked >= s.entryExpiry ||
           (s.flatAtClose && s.session[static_cast<std::size_t>(i)] == kSessionLastBar);
}

// findOrderFill() for an order placed at the close of bar e inside a
// session: it works on the bars e + 1 .. x inside the session, which alone
// fill it and count towards `entryExpiry`; bars outside are passed over.
// It is cancelled where sessionOrderEnds() ends it.
inline bool findSessionOrderFill(const ExecutionRules& s, const Bars& bars, double level,
                                 bool below, int e, int x, OrderFill& fill) {
    int worked = 0;
    for (int i = e + 1; i <= x; ++i) {
        const int code = s.session[static_cast<std::size_t>(i)];
        if (code == kOutsideSession) continue;
        if (findOrderFill(bars, level, below, i, i, fill)) return true;
        if (sessionOrderEnds(s, i, worked)) return false;
    }
    return false;
}

// The last bar of the session a trade entered on bar `from` is in, if it
// comes by bar `to`, else -1.
inline int sessionLastBar(const ExecutionRules& s, int from, int to) {
    for (int k = from; k <= to; ++k) {
        if (s.session[static_cast<std::size_t>(k)] == kSessionLastBar) return k;
    }
    return -1;
}

// The bar at whose close a trade entered on bar `entryBar`, whose signal
// exit is on bar x, is closed because its session ends (flat_at_close):
// its session's last bar, if the trade is still open there, that is before
// x, or at x when the signal exit fills at the next open (of a bar there
// is); -1 when the signal exit comes first or positions are held over the
// close.
inline int sessionCloseBar(const ExecutionRules& s, int entryBar, int x, int last) {
    if (!s.flatAtClose) return -1;
    const int end = sessionLastBar(s, entryBar, x);
    return end >= 0 && (end < x || (s.nextOpen && x != last)) ? end : -1;
}

// The signal bar of the re-entry after a trade of the signal held on bars
// .. x - 1 exits on bar `index` for `reason`: the close its cooldown ends
// on, moved to the session's rules where there is one (sessionEntryBar());
// -1 for none: re-entry is off, the exit was by the signal, a liquidation,
// a margin call or a session's close, or the signal ends first.
inline int reentryBar(const ExecutionRules& s, int index, int reason, int x, int last) {
    if (!s.reenter || reason == kExitWindowEnd || reason == kExitLiquidation ||
        reason == kExitMarginCall || reason == kExitSessionClose || s.cooldown >= x - index) {
        return -1;
    }
    const int e = index + s.cooldown;
    if (s.session.size() == 0) return e;
    const int b = sessionEntryBar(s, e, x, last);
    return b < last ? b : -1;
}

}  // namespace detail

}  // namespace vostrel

#endif
