#include "backtest.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest_algorithms.h"
#include "boundary.h"
#include "deferred.h"
#include "ledger_algorithms.h"
#include "ledger_inputs.h"
#include "scaling_algorithms.h"

namespace vostrel {

namespace {

// The columns of the trade table in the order of the names R passes,
// written trade by trade straight into their R vectors.
enum TradeColumn : int {
    kEntry, kExit, kPosition, kStopLoss, kStopTrailing, kProfitTarget, kEntryPrice,
    kExitPrice, kGain, kMinPrice, kMaxPrice, kMAE, kMFE, kReason, kReasonLabel, kBars,
    kEntryFill, kExitFill, kUnits, kFees, kPnL, kReturn, kFinancing, kColumnCount
};

bool intColumn(int c) { return c == kEntry || c == kExit || c == kReason || c == kBars; }

class TradeTable {
public:
    // `financing`: the table ends with each trade's financing, which it
    // leaves out when no rate accrues any.
    TradeTable(std::size_t m, SEXP labels, bool financing)
        : labels_(labels), capacity_(m), financing_(financing) {
        // The list and its columns in one protected call: each call costs
        // about as much as allocating a short column.
        const R_xlen_t rows = static_cast<R_xlen_t>(m);
        frame_ = Rcpp::unwindProtect([rows] {
            SEXP frame = PROTECT(Rf_allocVector(VECSXP, kColumnCount));
            for (int c = 0; c < kColumnCount; ++c) {
                SET_VECTOR_ELT(frame, c,
                               Rf_allocVector(c == kReasonLabel ? STRSXP
                                              : intColumn(c)    ? INTSXP
                                                                : REALSXP,
                                              rows));
            }
            UNPROTECT(1);
            return frame;
        });
        point();
    }

    // `scaled`: the trade is a position over a run of the indicator's sign.
    void add(const LedgerTrade& r, const LedgerSignals& sig, ConstArray<double> indicator,
             bool scaled = false) {
        // Re-entries add trades beyond the one per signal the table starts
        // with.
        if (k_ == capacity_) grow();
        const std::size_t t = r.trade, j = k_++;
        const int entry = r.entryBar + 1, exit = r.outcome.exitIndex + 1;
        ints_[kEntry][j] = entry;
        ints_[kExit][j] = exit;
        ints_[kReason][j] = r.outcome.exitReason;
        ints_[kBars][j] = exit - entry;
        const double position = indicator[static_cast<std::size_t>(sig.entries[t])];
        whole_ = whole_ && position == std::trunc(position);
        doubles_[kPosition][j] = position;
        doubles_[kStopLoss][j] = sig.stopLoss[t];
        doubles_[kStopTrailing][j] = sig.stopTrailing[t];
        doubles_[kProfitTarget][j] = sig.profitTarget[t];
        doubles_[kEntryPrice][j] = r.entryPrice;
        doubles_[kExitPrice][j] = r.outcome.exitPrice;
        doubles_[kGain][j] = r.outcome.gain;
        doubles_[kMinPrice][j] = r.outcome.minPrice;
        doubles_[kMaxPrice][j] = r.outcome.maxPrice;
        doubles_[kMAE][j] = r.outcome.mae;
        doubles_[kMFE][j] = r.outcome.mfe;
        doubles_[kEntryFill][j] = r.entryFill;
        doubles_[kExitFill][j] = r.exitFill;
        doubles_[kUnits][j] = r.units;
        doubles_[kFees][j] = r.fees;
        doubles_[kPnL][j] = r.pnl;
        doubles_[kReturn][j] = r.ret;
        doubles_[kFinancing][j] = r.financing;
        // The labels repeat a few strings: each element points at one of them.
        const int label =
            scaled ? scaledExitLabel(r.outcome.exitReason, indicator, sig.entries[t], sig.exits[t])
                   : exitLabel(r.outcome.exitReason, indicator, sig.entries[t], sig.exits[t]);
        SET_STRING_ELT(label_, static_cast<R_xlen_t>(j), STRING_ELT(labels_, label));
    }

    // The table of the trades added, named `names`: the columns cut to their
    // number, and the position in integers when every one is whole, as the
    // trade list has them.
    SEXP finish(SEXP names) {
        const R_xlen_t k = static_cast<R_xlen_t>(k_);
        return Rcpp::unwindProtect([&] {
            for (int c = 0; c < kColumnCount; ++c) {
                SEXP v = VECTOR_ELT(frame_, c);
                if (Rf_xlength(v) != k) SET_VECTOR_ELT(frame_, c, Rf_xlengthgets(v, k));
            }
            if (whole_) {
                SEXP real = VECTOR_ELT(frame_, kPosition);
                SEXP ints = PROTECT(Rf_allocVector(INTSXP, k));
                for (R_xlen_t j = 0; j < k; ++j) {
                    INTEGER(ints)[j] = static_cast<int>(REAL(real)[j]);
                }
                SET_VECTOR_ELT(frame_, kPosition, ints);
                UNPROTECT(1);
            }
            SEXP frameNames = names;
            if (!financing_) {
                frame_ = Rf_xlengthgets(frame_, kFinancing);
                frameNames = Rf_xlengthgets(names, kFinancing);
            }
            PROTECT(frameNames);
            Rf_setAttrib(frame_, R_NamesSymbol, frameNames);
            UNPROTECT(1);
            markDataFrame(frame_, k);
            return static_cast<SEXP>(frame_);
        });
    }

private:
    // The columns' data, after they were made or moved.
    void point() {
        for (int c = 0; c < kColumnCount; ++c) {
            SEXP v = VECTOR_ELT(frame_, c);
            if (c == kReasonLabel) {
                label_ = v;
            } else if (intColumn(c)) {
                ints_[c] = INTEGER(v);
            } else {
                doubles_[c] = REAL(v);
            }
        }
    }

    // Twice the rows, the trades so far kept.
    void grow() {
        const std::size_t more = capacity_ < 8 ? 16 : 2 * capacity_;
        Rcpp::unwindProtect([&] {
            for (int c = 0; c < kColumnCount; ++c) {
                SET_VECTOR_ELT(frame_, c,
                               Rf_xlengthgets(VECTOR_ELT(frame_, c), static_cast<R_xlen_t>(more)));
            }
            return R_NilValue;
        });
        capacity_ = more;
        point();
    }

    SEXP labels_;
    Rcpp::RObject frame_;
    SEXP label_ = R_NilValue;
    int* ints_[kColumnCount] = {};
    double* doubles_[kColumnCount] = {};
    std::size_t capacity_;
    bool financing_;
    std::size_t k_ = 0;
    bool whole_ = true;
};

// A named list of `parts` (each protected by the caller), made and named
// in one protected call.
SEXP namedList(const SEXP* parts, const char* const* names, int k) {
    return Rcpp::unwindProtect([=] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
        for (int i = 0; i < k; ++i) SET_VECTOR_ELT(out, i, parts[i]);
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
        for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        Rf_setAttrib(out, R_NamesSymbol, nm);
        UNPROTECT(2);
        return out;
    });
}

Rcpp::IntegerVector oneInt(int value) {
    Rcpp::IntegerVector v = newInts(1);
    v[0] = value;
    return v;
}

HoldingCaps readCaps(SEXP caps) {
    HoldingCaps c{false, 0, 0, -1, -1, false};
    if (Rf_isNull(caps)) return c;
    c.on = true;
    // The limits as R checked them: minima from 0, maxima from -1 (none).
    c.minShort = settingCount(caps, "min_short", 0, "caps");
    c.minLong = settingCount(caps, "min_long", 0, "caps");
    c.maxShort = settingCount(caps, "max_short", -1, "caps");
    c.maxLong = settingCount(caps, "max_long", -1, "caps");
    c.discardOverridden = settingFlag(caps, "discard_overridden", "caps");
    return c;
}

// The fills of scaled positions as a list of columns: the position's row
// of the trade table and the bar (both 1-based), the side (1 a buy, -1 a
// sell), the units traded, the fill price, the fees and the FillKind.
SEXP fillColumns(const std::vector<LedgerFill>& fills) {
    const std::size_t k = fills.size();
    Rcpp::IntegerVector trade = newInts(k), bar = newInts(k), side = newInts(k),
                        kind = newInts(k);
    Rcpp::NumericVector units = newDoubles(k), price = newDoubles(k), fees = newDoubles(k);
    for (std::size_t i = 0; i < k; ++i) {
        const LedgerFill& f = fills[i];
        const R_xlen_t j = static_cast<R_xlen_t>(i);
        trade[j] = static_cast<int>(f.row) + 1;
        bar[j] = f.bar + 1;
        side[j] = f.units > 0 ? 1 : -1;
        units[j] = std::fabs(f.units);
        price[j] = f.price;
        fees[j] = f.fees;
        kind[j] = f.kind;
    }
    static const char* const names[] = {"trade", "bar", "side", "units", "price", "fees",
                                        "kind"};
    const SEXP parts[] = {trade, bar, side, units, price, fees, kind};
    return namedList(parts, names, 7);
}

// The kinds of check a setting of backtest() has (see backtest_fast_bounds()
// in R), each with the values it passes unchanged or converts exactly as the
// R check does: the common case, tested at once. Anything else is left to the
// R checks, which word the error or take the value the long way.
enum SettingKind : int {
    kSettingDefault = 0,  // only its default (then the checked default)
    kSettingAmount = 1,   // check_amount(): one finite number, from `lower`, below `upper`
    kSettingNumber = 2,   // check_number(): one number from `lower` to `upper`
    kSettingWhole = 3,    // check_whole(): one whole number from `lower`
    kSettingFlag = 4,     // check_flag(): TRUE or FALSE
    kSettingChoice = 5,   // check_choice(): one of `choices`, or all of them (the first)
    kSettingLevel = 6     // backtest_level_type(): numbers without a class, at least one
};

// One finite number without attributes, of type double or integer (not NA).
bool plainScalarNumber(SEXP x, double& value) {
    if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || ATTRIB(x) != R_NilValue ||
        XLENGTH(x) != 1) {
        return false;
    }
    if (TYPEOF(x) == REALSXP) {
        value = REAL(x)[0];
        return std::isfinite(value);
    }
    if (TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) {
        value = INTEGER(x)[0];
        return true;
    }
    return false;
}

// `x`, one value without attributes and the same string as an element of
// `choices` (R keeps one copy of each string, so the same text in the same
// encoding is the same pointer).
bool oneOfChoices(SEXP x, SEXP choices) {
    if (TYPEOF(x) != STRSXP || ATTRIB(x) != R_NilValue || XLENGTH(x) != 1) return false;
    const SEXP s = STRING_ELT(x, 0);
    for (R_xlen_t j = 0; j < XLENGTH(choices); ++j) {
        if (STRING_ELT(choices, j) == s) return true;
    }
    return false;
}

// `x` is `choices` itself, as an argument left at its default.
bool allChoices(SEXP x, SEXP choices) {
    if (TYPEOF(x) != STRSXP || ATTRIB(x) != R_NilValue || XLENGTH(x) != XLENGTH(choices)) {
        return false;
    }
    for (R_xlen_t j = 0; j < XLENGTH(choices); ++j) {
        if (STRING_ELT(x, j) != STRING_ELT(choices, j)) return false;
    }
    return true;
}

}  // namespace

SEXP settingsFastInterface(SEXP values, SEXP bounds) {
    if (TYPEOF(values) != VECSXP) throw std::invalid_argument("`values` must be a list");
    const std::size_t k = static_cast<std::size_t>(Rf_xlength(values));
    // The kinds, bounds and choices R read from its checks, used in place:
    // R's own types, one element per setting, so nothing is copied per call.
    const auto part = [&bounds, k](const char* name, int type) {
        const SEXP x = listElement(bounds, "bounds", name);
        if (TYPEOF(x) != type || static_cast<std::size_t>(Rf_xlength(x)) != k || ALTREP(x)) {
            throw std::invalid_argument(std::string("`bounds$") + name +
                                        "` must hold one element per setting");
        }
        return x;
    };
    const int* const kind = INTEGER(part("kind", INTSXP));
    const double* const lower = REAL(part("lower", REALSXP));
    const double* const upper = REAL(part("upper", REALSXP));
    const int* const strict = LOGICAL(part("strict", LGLSXP));
    const SEXP choices = part("choices", VECSXP), defaults = part("default", VECSXP),
               checked = part("checked", VECSXP);
    // What the R check gives for each value that passes: the value itself,
    // or it converted.
    enum Checked : char { kSame, kToDouble, kToInt, kFirstChoice, kCheckedDefault };
    std::vector<char> as(k, kSame);
    std::vector<double> number(k, 0);
    for (std::size_t i = 0; i < k; ++i) {
        const SEXP x = VECTOR_ELT(values, static_cast<R_xlen_t>(i));
        const double lo = lower[i], hi = upper[i];
        double& v = number[i];
        bool ok = false;
        switch (kind[i]) {
        case kSettingDefault:
            // Bit for bit (num.eq = FALSE), environments included.
            ok = R_compute_identical(x, VECTOR_ELT(defaults, static_cast<R_xlen_t>(i)), 1 | 16);
            as[i] = kCheckedDefault;
            break;
        case kSettingAmount:
            ok = plainScalarNumber(x, v) && (strict[i] ? v > lo : v >= lo) && v < hi;
            if (TYPEOF(x) != REALSXP) as[i] = kToDouble;
            break;
        case kSettingNumber:
            ok = plainScalarNumber(x, v) && v >= lo && v <= hi;
            if (TYPEOF(x) != REALSXP) as[i] = kToDouble;
            break;
        case kSettingWhole:
            ok = plainScalarNumber(x, v) && v == std::trunc(v) && v >= lo &&
                 std::fabs(v) <= 2147483647.0;
            if (TYPEOF(x) != INTSXP) as[i] = kToInt;
            break;
        case kSettingFlag:
            ok = TYPEOF(x) == LGLSXP && ATTRIB(x) == R_NilValue && XLENGTH(x) == 1 &&
                 LOGICAL(x)[0] != NA_LOGICAL;
            break;
        case kSettingChoice: {
            const SEXP c = VECTOR_ELT(choices, static_cast<R_xlen_t>(i));
            if (TYPEOF(c) != STRSXP || XLENGTH(c) == 0) break;
            ok = oneOfChoices(x, c);
            if (!ok && allChoices(x, c)) {
                ok = true;
                as[i] = kFirstChoice;
            }
            break;
        }
        case kSettingLevel:
            ok = (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) &&
                 !OBJECT(x) && XLENGTH(x) > 0;
            break;
        default:
            break;
        }
        if (!ok) return R_NilValue;
    }
    // The checked values: a shallow copy of `values`, its names included,
    // with the converted ones.
    return Rcpp::unwindProtect([&] {
        SEXP result = PROTECT(Rf_shallow_duplicate(values));
        for (std::size_t i = 0; i < k; ++i) {
            const R_xlen_t j = static_cast<R_xlen_t>(i);
            switch (as[i]) {
            case kToDouble:
                SET_VECTOR_ELT(result, j, Rf_ScalarReal(number[i]));
                break;
            case kToInt:
                SET_VECTOR_ELT(result, j, Rf_ScalarInteger(static_cast<int>(number[i])));
                break;
            case kFirstChoice:
                SET_VECTOR_ELT(result, j,
                               Rf_ScalarString(STRING_ELT(VECTOR_ELT(choices, j), 0)));
                break;
            case kCheckedDefault:
                SET_VECTOR_ELT(result, j, VECTOR_ELT(checked, j));
                break;
            default:
                break;
            }
        }
        UNPROTECT(1);
        return result;
    });
}

SEXP backtestInterface(SEXP ohlc, SEXP indicator, SEXP caps, SEXP levels, SEXP execution,
                       SEXP columns, SEXP labels) {
    const ExecutionRules s = readExecutionRules(execution, "execution");
    const bool buyAndHoldToo = optionalSettingFlag(execution, "buy_and_hold", "execution");
    const bool checkBars = optionalSettingFlag(execution, "check_bars", "execution");
    const HoldingCaps holding = readCaps(caps);
    // Scaling: the indicator's value is the target position.
    const bool scaled = optionalSettingFlag(execution, "scale_adjust", "execution");
    if (TYPEOF(columns) != STRSXP || Rf_xlength(columns) != kColumnCount) {
        throw std::invalid_argument("`columns` must be the " + std::to_string(kColumnCount) +
                                    " names of the trade table");
    }
    if (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != kLabelCount) {
        throw std::invalid_argument("`labels` must be the " + std::to_string(kLabelCount) +
                                    " labels of the exit reasons");
    }

    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();
    if (n == 0) throw std::invalid_argument("`ohlc` has no bars");
    checkBarRules(s, n, "execution");
    const DoubleInput ind(barSeries("indicator", indicator));
    requireOnePer("`indicator`", ind.size(), "bar", n);
    const DoubleInput stopLoss(listElement(levels, "levels", "stop_loss")),
        stopTrailing(listElement(levels, "levels", "stop_trailing")),
        profitTarget(listElement(levels, "levels", "profit_target")),
        maxDuration(listElement(levels, "levels", "max_duration"));

    InterruptPoll poll = userInterrupts();
    BacktestPlan plan;
    const PlanCheck check =
        planBacktest(bars, checkBars, s.relative, ind.view(), holding,
                     LevelArguments{stopLoss.view(), stopTrailing.view(), profitTarget.view(),
                                    maxDuration.view()},
                     s.tickSize, plan, poll, scaled);
    if (check.fault != kPlanOk) {
        // R raises the condition its own check of the argument raises.
        static const char* const names[] = {"fault", "level", "trades", "reach"};
        const Rcpp::IntegerVector fault = oneInt(check.fault), level = oneInt(check.level + 1),
                                  trades = oneInt(static_cast<int>(plan.size()));
        Rcpp::NumericVector reach = newDoubles(2);
        reach[0] = check.price;
        reach[1] = check.distance;
        const SEXP parts[] = {fault, level, trades, reach};
        return namedList(parts, names, 4);
    }

    const LedgerSignals signals = plan.signals();
    Rcpp::NumericVector returns = newDoubles(n), equity = newDoubles(n);
    TradeTable table(plan.size(), labels, financed(s));
    const ConstArray<double> position = ind.view();
    // The drawdown is made from the equity when it is first read.
    const LedgerBars curve{viewOf(returns), viewOf(equity), ArrayView<double>()};
    std::vector<LedgerFill> fills;
    const LedgerSummary summary =
        scaled ? bookScaledLedger(
                     bars, ConstArray<double>(plan.targets.data(), n), signals, s,
                     [&](const LedgerTrade& r) { table.add(r, signals, position, true); },
                     [&](const LedgerFill& f) { fills.push_back(f); }, curve, poll)
               : bookLedger(
                     bars, signals, s,
                     [&](const LedgerTrade& r) { table.add(r, signals, position); }, curve,
                     poll);
    const Rcpp::RObject trades(table.finish(columns));
    const Rcpp::RObject drawdown(
        deferredSeries(kDeferredCurveDrawdown, equity, 0, n, s.capital, s.relative));

    static const char* const names[] = {"trades",    "returns",   "equity", "drawdown",
                                        "skipped",   "ruined",    "cancelled",
                                        "financing", "close",     "benchmark", "fills"};
    // The four counts and sums in one protected call: each costs about as
    // much as its allocation.
    const Rcpp::RObject figures(Rcpp::unwindProtect([&summary] {
        SEXP v = PROTECT(Rf_allocVector(VECSXP, 4));
        SET_VECTOR_ELT(v, 0, Rf_ScalarInteger(summary.skipped));
        SET_VECTOR_ELT(v, 1, Rf_ScalarInteger(summary.ruined < 0 ? NA_INTEGER
                                                                 : summary.ruined + 1));
        SET_VECTOR_ELT(v, 2, Rf_ScalarInteger(summary.cancelled));
        SET_VECTOR_ELT(v, 3, Rf_ScalarReal(summary.financing));
        UNPROTECT(1);
        return v;
    }));
    SEXP parts[] = {trades,
                    returns,
                    equity,
                    drawdown,
                    VECTOR_ELT(figures, 0),
                    VECTOR_ELT(figures, 1),
                    VECTOR_ELT(figures, 2),
                    VECTOR_ELT(figures, 3),
                    R_NilValue,
                    R_NilValue,
                    R_NilValue};
    // Scaled positions end the list with their fills (`close` and
    // `benchmark` then NULL without buy and hold).
    const Rcpp::RObject fillList(scaled ? fillColumns(fills) : R_NilValue);
    parts[10] = fillList;
    if (!buyAndHoldToo) return namedList(parts, names, scaled ? 11 : 8);
    // The close as a plain vector and the account that holds the instrument
    // instead, made from the bars when they are first read: most calls read
    // neither.
    const SEXP source = prices.object();
    const std::size_t offset = static_cast<std::size_t>(bars.close.data() - REAL(source));
    const Rcpp::RObject close(
        deferredSeries(kDeferredClose, source, offset, n, s.capital, s.relative));
    const Rcpp::RObject benchReturns(
        deferredSeries(kDeferredReturns, source, offset, n, s.capital, s.relative));
    const Rcpp::RObject benchEquity(
        deferredSeries(kDeferredEquity, source, offset, n, s.capital, s.relative));
    const Rcpp::RObject benchDrawdown(
        deferredSeries(kDeferredDrawdown, source, offset, n, s.capital, s.relative));
    static const char* const benchNames[] = {"returns", "equity", "drawdown"};
    const SEXP benchParts[] = {benchReturns, benchEquity, benchDrawdown};
    const Rcpp::RObject bench(namedList(benchParts, benchNames, 3));
    parts[8] = close;
    parts[9] = bench;
    return namedList(parts, names, scaled ? 11 : 10);
}

}  // namespace vostrel
