// The inputs of the money ledger as the interface functions read them from R:
// the trade list (its signals, with the check that its bars lie in 1 .. n
// and do not overlap) and the execution settings, for one set or for one
// instrument of a portfolio. The single ledger, the batch of level sets and
// the portfolio read them here, so that each rule is checked once and each
// error is worded once.
#ifndef VOSTREL_LEDGER_INPUTS_H
#define VOSTREL_LEDGER_INPUTS_H

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.h"
#include "ledger_algorithms.h"

namespace vostrel {

// `what` must have one element per `per` (a trade, an instrument, a bar):
// `need` of them.
inline void requireOnePer(const std::string& what, std::size_t have, const char* per,
                          std::size_t need) {
    if (have != need) {
        throw std::invalid_argument(what + " has " + std::to_string(have) +
                                    " elements, not one per " + per + " (" +
                                    std::to_string(need) + ")");
    }
}

// "`arg$name`", and "`arg$name[i]`" for its 0-based element i.
inline std::string memberName(const std::string& arg, const char* name) {
    return "`" + arg + "$" + name + "`";
}
inline std::string memberAt(const std::string& arg, const char* name, std::size_t index0) {
    return "`" + arg + "$" + name + "[" + std::to_string(index0 + 1) + "]`";
}

// A number as an R user reads it: NA, or the shortest of up to 15 digits.
inline std::string numberText(double x) {
    if (std::isnan(x)) return "NA";
    std::ostringstream out;
    out << std::setprecision(15) << x;
    return out.str();
}

// Element `name` of the named list `list` (the argument `arg`), with one
// element per `per`: `need` of them.
template <int RTYPE>
Input<RTYPE> listColumn(SEXP list, const std::string& arg, const char* name, const char* per,
                        std::size_t need) {
    Input<RTYPE> in(listElement(list, arg.c_str(), name));
    requireOnePer(memberName(arg, name), in.size(), per, need);
    return in;
}

// Every trade's bars lie in 1 .. n with Exit >= Entry, and no trade starts
// before the bar on which the one before it ends. `arg` names the trade list
// in the messages. Returns the bars 0-based in `e0` and `x0`.
inline void checkTradeBars(const std::string& arg, ConstArray<int> entries,
                           ConstArray<int> exits, long n, std::vector<int>& e0,
                           std::vector<int>& x0) {
    const std::size_t m = entries.size();
    e0.resize(m);
    x0.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        const int e = entries[t], x = exits[t];
        if (!barInRange(e, 1, n)) barOutOfRange(memberAt(arg, "Entry", t), e, 1, n);
        if (!barInRange(x, e, n)) barOutOfRange(memberAt(arg, "Exit", t), x, e, n);
        if (t > 0 && e < exits[t - 1]) {
            throw std::invalid_argument(memberAt(arg, "Entry", t) + " is " + std::to_string(e) +
                                        ", before " + memberAt(arg, "Exit", t - 1) + " (" +
                                        std::to_string(exits[t - 1]) +
                                        "): the trades overlap");
        }
        e0[t] = e - 1;
        x0[t] = x - 1;
    }
}

// A trade list of n bars, the named list `arg` of the columns Entry, Exit,
// Side and Weight and, `withLevels`, StopLoss, StopTrailing, ProfitTarget and
// MaxDuration, one element per trade; its bars checked and kept 0-based.
// The columns are read in place or coerced, and kept alive with the list.
class TradeSignals {
public:
    TradeSignals(SEXP trades, const std::string& arg, long n, bool withLevels)
        : entry_(listElement(trades, arg.c_str(), "Entry")),
          exit_(column<INTSXP>(trades, arg, "Exit")),
          side_(column<INTSXP>(trades, arg, "Side")),
          weight_(column<REALSXP>(trades, arg, "Weight")) {
        if (withLevels) {
            stopLoss_.reset(new DoubleInput(column<REALSXP>(trades, arg, "StopLoss")));
            stopTrailing_.reset(new DoubleInput(column<REALSXP>(trades, arg, "StopTrailing")));
            profitTarget_.reset(new DoubleInput(column<REALSXP>(trades, arg, "ProfitTarget")));
            maxDuration_.reset(new IntInput(column<INTSXP>(trades, arg, "MaxDuration")));
        }
        checkTradeBars(arg, entry_.view(), exit_.view(), n, e0_, x0_);
    }

    std::size_t size() const { return e0_.size(); }
    ConstArray<int> entries() const { return ConstArray<int>(e0_.data(), e0_.size()); }
    ConstArray<int> exits() const { return ConstArray<int>(x0_.data(), x0_.size()); }
    ConstArray<int> sides() const { return side_.view(); }
    ConstArray<double> weights() const { return weight_.view(); }

    // The signals of the ledger; only for a list read `withLevels`.
    LedgerSignals signals() const {
        return LedgerSignals{entries(),
                             exits(),
                             sides(),
                             weights(),
                             stopLoss_->view(),
                             stopTrailing_->view(),
                             profitTarget_->view(),
                             maxDuration_->view()};
    }

private:
    template <int RTYPE>
    Input<RTYPE> column(SEXP trades, const std::string& arg, const char* name) const {
        return listColumn<RTYPE>(trades, arg, name, "trade", entry_.size());
    }

    IntInput entry_, exit_, side_;
    DoubleInput weight_;
    std::unique_ptr<DoubleInput> stopLoss_, stopTrailing_, profitTarget_;
    std::unique_ptr<IntInput> maxDuration_;
    std::vector<int> e0_, x0_;
};

// `type` as a SizeType; `what` names it in the message.
inline int sizeTypeOf(const std::string& what, double type) {
    if (type != kSizeEquity && type != kSizeValue && type != kSizeUnits) {
        throw std::invalid_argument(what + " is " + numberText(type) +
                                    ", not 0 (equity), 1 (value) or 2 (units)");
    }
    return static_cast<int>(type);
}

// The settings of one set: the named list `arg` (the ledger's `settings`,
// backtest()'s `execution`) of one value each.

// One number without NA.
inline double settingNumber(SEXP settings, const char* name, const char* arg = "settings") {
    const SEXP x = listElement(settings, arg, name);
    if (Rf_xlength(x) == 1) {
        if (TYPEOF(x) == REALSXP && !std::isnan(REAL(x)[0])) return REAL(x)[0];
        if (TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) return INTEGER(x)[0];
    }
    throw std::invalid_argument(memberName(arg, name) + " must be one number without NA");
}

inline bool settingFlag(SEXP settings, const char* name, const char* arg = "settings") {
    const SEXP x = listElement(settings, arg, name);
    if (TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 && LOGICAL(x)[0] != NA_LOGICAL) {
        return LOGICAL(x)[0] != 0;
    }
    throw std::invalid_argument(memberName(arg, name) + " must be TRUE or FALSE");
}

// Whether the list `settings` has an element `name`.
inline bool hasSetting(SEXP settings, const char* name) {
    if (TYPEOF(settings) == VECSXP) {
        const SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
        if (TYPEOF(names) == STRSXP) {
            // As listElement() reads the names.
            const R_xlen_t k = std::min(Rf_xlength(settings), Rf_xlength(names));
            for (R_xlen_t i = 0; i < k; ++i) {
                const char* at = CHAR(STRING_ELT(names, i));
                if (at[0] == name[0] && std::strcmp(at, name) == 0) return true;
            }
        }
    }
    return false;
}

// A flag that may be left out of the list, FALSE then.
inline bool optionalSettingFlag(SEXP settings, const char* name, const char* arg = "settings") {
    return hasSetting(settings, name) && settingFlag(settings, name, arg);
}

// `type` as an EntryOrder; `what` names it in the message.
inline int entryOrderOf(const std::string& what, double type) {
    if (type != kOrderMarket && type != kOrderLimit && type != kOrderStop) {
        throw std::invalid_argument(what + " is " + numberText(type) +
                                    ", not 0 (market), 1 (limit) or 2 (stop)");
    }
    return static_cast<int>(type);
}

// One whole number of bars from `lower` to the largest int.
inline int settingCount(SEXP settings, const char* name, int lower,
                        const char* arg = "settings") {
    const double x = settingNumber(settings, name, arg);
    if (!(x >= lower && x <= 2147483647.0 && x == std::floor(x))) {
        throw std::invalid_argument(memberName(arg, name) + " is " + numberText(x) +
                                    ", not a whole number of at least " +
                                    std::to_string(lower));
    }
    return static_cast<int>(x);
}

// A number of at least 0 that may be left out of the list, 0 then.
inline double optionalSettingRate(SEXP settings, const char* name, const char* arg = "settings") {
    if (!hasSetting(settings, name)) return 0;
    const double x = settingNumber(settings, name, arg);
    if (!(x >= 0) || !std::isfinite(x)) {
        throw std::invalid_argument(memberName(arg, name) + " is " + numberText(x) +
                                    ", not a finite number of at least 0");
    }
    return x;
}

// A per-bar vector of `settings` that may be left out (empty then), read in
// place, so it must have its type already (doubles for `times`, integers
// for `session`); the list keeps it alive.
template <int RTYPE>
ConstArray<Storage<RTYPE>> optionalSettingBars(SEXP settings, const char* name,
                                               const char* arg = "settings") {
    if (!hasSetting(settings, name)) return ConstArray<Storage<RTYPE>>();
    const SEXP x = listElement(settings, arg, name);
    if (Rf_isNull(x)) return ConstArray<Storage<RTYPE>>();
    if (TYPEOF(x) != RTYPE) {
        throw std::invalid_argument(memberName(arg, name) + " must be " +
                                    (RTYPE == REALSXP ? "a double" : "an integer") + " vector");
    }
    return ConstArray<Storage<RTYPE>>(dataGuarded<RTYPE>(x),
                                      static_cast<std::size_t>(lengthGuarded(x)));
}

// The financing, margin and session rules of `settings` (each may be left
// out: off), into `s`.
inline void readFinancingRules(SEXP settings, ExecutionRules& s, const char* arg = "settings") {
    s.borrowRate = optionalSettingRate(settings, "borrow_rate", arg);
    s.cashRate = optionalSettingRate(settings, "cash_rate", arg);
    s.cashInterest = optionalSettingFlag(settings, "cash_interest", arg);
    s.maintenanceMargin = optionalSettingRate(settings, "maintenance_margin", arg);
    s.flatAtClose = optionalSettingFlag(settings, "flat_at_close", arg);
    s.times = optionalSettingBars<REALSXP>(settings, "times", arg);
    s.session = optionalSettingBars<INTSXP>(settings, "session", arg);
}

// The per-bar vectors of rules `s` fit the `n` bars: times for the rates
// (increasing), a session code for every bar.
inline void checkBarRules(const ExecutionRules& s, std::size_t n, const char* arg = "settings") {
    if (financed(s)) {
        requireOnePer(memberName(arg, "times"), s.times.size(), "bar", n);
        for (std::size_t k = 1; k < n; ++k) {
            if (!(s.times[k] > s.times[k - 1])) {
                throw std::invalid_argument(memberName(arg, "times") + " does not increase at bar " +
                                            std::to_string(k + 1));
            }
        }
    }
    if (s.session.size() != 0) {
        requireOnePer(memberName(arg, "session"), s.session.size(), "bar", n);
        for (std::size_t k = 0; k < n; ++k) {
            const int c = s.session[k];
            if (c != kOutsideSession && c != kInSession && c != kSessionLastBar) {
                throw std::invalid_argument(memberAt(arg, "session", k) + " is " +
                                            std::to_string(c) + ", not 0, 1 or 2");
            }
        }
    }
}

inline ExecutionRules readExecutionRules(SEXP settings, const char* arg = "settings") {
    ExecutionRules s;
    s.tickSize = settingNumber(settings, "tick_size", arg);
    s.nextOpen = settingFlag(settings, "next_open", arg);
    s.commission = settingNumber(settings, "commission", arg);
    s.commissionFixed = settingNumber(settings, "commission_fixed", arg);
    s.slippage = settingNumber(settings, "slippage", arg);
    s.capital = settingNumber(settings, "capital", arg);
    s.size = settingNumber(settings, "size", arg);
    s.sizeType = sizeTypeOf(memberName(arg, "size_type"),
                            settingNumber(settings, "size_type", arg));
    s.wholeUnits = settingFlag(settings, "whole_units", arg);
    s.relative = settingFlag(settings, "relative", arg);
    // Entry orders and re-entry.
    s.entryOrder = entryOrderOf(memberName(arg, "entry_order"),
                                settingNumber(settings, "entry_order", arg));
    s.entryOffset = settingNumber(settings, "entry_offset", arg);
    if (!(s.entryOffset >= 0) || !std::isfinite(s.entryOffset)) {
        throw std::invalid_argument(memberName(arg, "entry_offset") + " is " +
                                    numberText(s.entryOffset) +
                                    ", not a finite number of at least 0");
    }
    s.entryExpiry = settingCount(settings, "entry_expiry", 1, arg);
    s.reenter = settingFlag(settings, "reenter", arg);
    s.cooldown = settingCount(settings, "cooldown", 0, arg);
    readFinancingRules(settings, s, arg);
    return s;
}

// The costs of the instruments of a portfolio: the named list `costs` of one
// number per instrument each, read in place or coerced.
class InstrumentCosts {
public:
    InstrumentCosts(SEXP costs, std::size_t k)
        : tick_(column(costs, "tick_size", k)),
          commission_(column(costs, "commission", k)),
          fixed_(column(costs, "commission_fixed", k)),
          slippage_(column(costs, "slippage", k)),
          size_(column(costs, "size", k)),
          sizeType_(column(costs, "size_type", k)),
          whole_(column(costs, "whole_units", k)) {}

    // The execution rules of instrument i: its costs, and the fill, the capital and
    // the accounting that all instruments share.
    ExecutionRules rulesOf(std::size_t i, bool nextOpen, double capital,
                              bool relative) const {
        const int type = sizeTypeOf(memberAt("costs", "size_type", i), sizeType_.view()[i]);
        return ExecutionRules{tick_.view()[i],     nextOpen, commission_.view()[i],
                              fixed_.view()[i],    slippage_.view()[i], capital,
                              size_.view()[i],     type,     whole_.view()[i] != 0,
                              relative,
                              // Market entries, no re-entry.
                              kOrderMarket, 0, 1, false, 0};
    }

private:
    static DoubleInput column(SEXP costs, const char* name, std::size_t k) {
        return listColumn<REALSXP>(costs, "costs", name, "instrument", k);
    }

    DoubleInput tick_, commission_, fixed_, slippage_, size_, sizeType_, whole_;
};

}  // namespace vostrel

#endif
