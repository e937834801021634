/*
 * Carries a backtest from R lists to the statistics arithmetic and back. Columns are looked up by
 * name and their lengths checked against the number of trades or bars before any figure is
 * computed, because the arithmetic indexes most of them without testing sizes. The resulting
 * doubles become a named list, with kStatistics deciding each element's name and type. The table
 * handed to R is read from the same array, so its rows and the figures share one order.
 */
#include "statistics.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "boundary.h"
#include "statistics_algorithms.h"

namespace vostrel {

namespace {

// Element `name` of `list` read as RTYPE, or an empty array when it is NULL.
template <int RTYPE>
struct Optional {
    // NULL leaves `in` unset, while a zero-length vector sets it: both have size 0, but only the
    // second counts as given.
    Optional(SEXP list, const char* arg, const char* name) {
        const SEXP x = listElement(list, arg, name);
        if (!Rf_isNull(x)) in.reset(new Input<RTYPE>(x));
    }
    // Keep this object alive for as long as the view is used.
    ConstArray<Storage<RTYPE>> view() const {
        return in ? in->view() : ConstArray<Storage<RTYPE>>();
    }
    std::size_t size() const { return in ? in->size() : 0; }
    bool given() const { return static_cast<bool>(in); }
    std::unique_ptr<Input<RTYPE>> in;
};

// `trades$name` holds one value per trade, or is NULL where `optional`.
template <int RTYPE>
void requireColumn(const Optional<RTYPE>& column, const char* name, std::size_t m,
                   bool optional) {
    // With m = 3, a NULL optional column passes, but one of length 0 or 2 throws. A required
    // column that is NULL counts as length 0, so it passes only when there are no trades.
    if ((optional && !column.given()) || column.size() == m) return;
    throw std::invalid_argument("`trades$" + std::string(name) + "` has " +
                                std::to_string(column.size()) + " elements, not one per trade (" +
                                std::to_string(m) + ")");
}

// `settings$name`: one number (NA or NaN only where `naOk`), or NULL where
// `optional`.
bool settingNumber(SEXP settings, const char* name, bool optional, double& value,
                   bool naOk = false) {
    // On NULL this returns false and leaves `value` untouched, so callers of optional settings
    // assign a default first.
    const SEXP x = listElement(settings, "settings", name);
    if (optional && Rf_isNull(x)) return false;
    const DoubleInput in(x);
    // The size is tested first, so element 0 is read only when it exists.
    if (in.size() != 1 || (!naOk && std::isnan(in.view()[0]))) {
        throw std::invalid_argument("`settings$" + std::string(name) + "` must be one number" +
                                    (optional ? " or NULL" : ""));
    }
    value = in.view()[0];
    return true;
}

}  // namespace

SEXP backtestStatisticsInterface(SEXP trades, SEXP account, SEXP settings) {
    const Optional<REALSXP> gain(trades, "trades", "gain"), pnl(trades, "trades", "pnl"),
        position(trades, "trades", "position"), fees(trades, "trades", "fees"),
        units(trades, "trades", "units"), entryFill(trades, "trades", "entry_fill"),
        exitFill(trades, "trades", "exit_fill");
    const Optional<INTSXP> bars(trades, "trades", "bars");
    // `gain` sets the trade count for the other columns. `fees` needs no length check because it
    // is summed over its own length.
    const std::size_t m = gain.size();
    requireColumn(pnl, "pnl", m, false);
    requireColumn(position, "position", m, true);
    requireColumn(bars, "bars", m, true);
    requireColumn(units, "units", m, true);
    requireColumn(entryFill, "entry_fill", m, true);
    requireColumn(exitFill, "exit_fill", m, true);

    const Optional<REALSXP> returns(account, "account", "returns"),
        equity(account, "account", "equity"), drawdown(account, "account", "drawdown"),
        riskFree(account, "account", "risk_free");
    const std::size_t n = returns.size();
    // A NULL drawdown has size 0 and so fails as soon as there are returns; a NULL equity is
    // accepted.
    if (drawdown.size() != n || (equity.given() && equity.size() != n)) {
        throw std::invalid_argument("`account$drawdown` and `account$equity` must have one "
                                    "element per bar (" + std::to_string(n) + ")");
    }
    if (riskFree.size() > 1 && riskFree.size() != n) {
        throw std::invalid_argument("`account$risk_free` has " + std::to_string(riskFree.size()) +
                                    " elements, not 1 or one per bar (" + std::to_string(n) +
                                    ")");
    }

    StatisticsOptions o;
    const SEXP relative = listElement(settings, "settings", "relative");
    const LogicalInput relativeIn(relative);
    // NA is a nonzero int and would turn into true below if it were let through.
    if (relativeIn.size() != 1 || relativeIn.view()[0] == kIntNA) {
        throw std::invalid_argument("`settings$relative` must be TRUE or FALSE");
    }
    o.relative = relativeIn.view()[0] != 0;
    settingNumber(settings, "capital", false, o.capital);
    o.periodsPerYear = 0;
    o.annualise = settingNumber(settings, "periods_per_year", true, o.periodsPerYear);
    o.fees = 0;
    // The fees of bars with an infinite price may be NaN: passed on as they are.
    o.feesGiven = settingNumber(settings, "fees", true, o.fees, true);
    // Turnover multiplies units by both fill prices, so one absent column makes it NA.
    o.account = units.given() && entryFill.given() && exitFill.given();
    o.na = NA_REAL;

    // Fields are filled by position, and many share a type: swapping two would still compile, so
    // keep the order of StatisticsTrades.
    const StatisticsTrades tr{gain.view(),  pnl.view(),   position.view(),  bars.view(),
                              fees.view(),  units.view(), entryFill.view(), exitFill.view()};
    const StatisticsBars b{returns.view(), equity.view(), drawdown.view(), riskFree.view()};
    StatisticsScratch scratch;
    double figures[kStatisticCount];
    computeStatistics(tr, b, o, scratch, figures);

    Rcpp::List result(allocGuarded<VECSXP>(kStatisticCount));
    const char* names[kStatisticCount];
    for (std::size_t k = 0; k < kStatisticCount; ++k) {
        names[k] = kStatistics[k].name;
        const double v = figures[k];
        if (kStatistics[k].integer) {
            Rcpp::IntegerVector x = newInts(1);
            // NaN has no int value to convert to, so it is mapped to NA before the cast; a count
            // of 12.0 becomes 12.
            x[0] = std::isnan(v) ? kIntNA : static_cast<int>(v);
            // Storing `x` in `result` keeps it reachable for R's garbage collector once the
            // wrapper goes out of scope.
            SET_VECTOR_ELT(result, static_cast<R_xlen_t>(k), x);
        } else {
            Rcpp::NumericVector x = newDoubles(1);
            x[0] = v;
            SET_VECTOR_ELT(result, static_cast<R_xlen_t>(k), x);
        }
    }
    return named(result, names, kStatisticCount);
}

SEXP statisticTableInterface() {
    Rcpp::List result(allocGuarded<VECSXP>(3));
    Rcpp::LogicalVector lower(allocGuarded<LGLSXP>(kStatisticCount));
    Rcpp::LogicalVector integer(allocGuarded<LGLSXP>(kStatisticCount));
    // An R allocation error would jump past C++ destructors; unwindProtect turns it into an
    // exception. `nm` is protected inside because Rf_mkChar can trigger a collection.
    const SEXP name = Rcpp::unwindProtect([] {
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, kStatisticCount));
        for (std::size_t k = 0; k < kStatisticCount; ++k) {
            SET_STRING_ELT(nm, static_cast<R_xlen_t>(k), Rf_mkChar(kStatistics[k].name));
        }
        UNPROTECT(1);
        return nm;
    });
    // `name` is unprotected by now, so it is stored before anything else allocates; both logical
    // vectors were created earlier.
    SET_VECTOR_ELT(result, 0, name);
    for (std::size_t k = 0; k < kStatisticCount; ++k) {
        lower[static_cast<R_xlen_t>(k)] = kStatistics[k].lowerBetter;
        integer[static_cast<R_xlen_t>(k)] = kStatistics[k].integer;
    }
    SET_VECTOR_ELT(result, 1, lower);
    SET_VECTOR_ELT(result, 2, integer);
    // Same order as slots 0, 1 and 2 filled above.
    static const char* const names[] = {"name", "lower_better", "integer"};
    return named(result, names, 3);
}

}  // namespace vostrel
