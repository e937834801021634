#include "batch.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_algorithms.h"
#include "boundary.h"
#include "ledger_inputs.h"

namespace vostrel {

namespace {

// Every value at least `lower`; NA allowed only where `naOk`.
void requireAtLeast(const DoubleInput& in, const char* name, double lower, bool naOk) {
    const ConstArray<double> v = in.view();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = v[i];
        if (std::isnan(x) ? !naOk : !(x >= lower && std::isfinite(x))) {
            throw std::invalid_argument(memberAt("levels", name, i) + " is " +
                                        (std::isnan(x) ? std::string("NA") : std::to_string(x)) +
                                        ", not a finite number of at least " +
                                        std::to_string(lower));
        }
    }
}

// Every value of `arg$name` a whole number from `lower` to `upper`.
void requireInts(ConstArray<int> v, const char* arg, const char* name, int lower, int upper) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == kIntNA || v[i] < lower || v[i] > upper) {
            throw std::invalid_argument(memberAt(arg, name, i) + " is " + intText(v[i]) +
                                        ", not a whole number from " + std::to_string(lower) +
                                        " to " + std::to_string(upper));
        }
    }
}

void requireFlags(const LogicalInput& in, const char* name) {
    const ConstArray<int> v = in.view();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == kIntNA) throw std::invalid_argument(memberAt("levels", name, i) + " is NA");
    }
}

// A column of `levels`, one element per set of levels.
template <int RTYPE>
Input<RTYPE> levelColumn(SEXP levels, const char* name, std::size_t k) {
    return listColumn<RTYPE>(levels, "levels", name, "set of levels", k);
}

// The scratch of the worker threads, kept from one call to the next on the
// same number of bars while the bars it holds stay under kKeptScratchBytes
// (a quarter of a common L3 cache and more): a sweep makes many calls of one
// size, and fresh scratch is faulted in again by every call, most of it by
// all threads at once. Larger scratch is let go after its call. Only R's
// thread calls the interface, one call at a time.
constexpr std::size_t kKeptScratchBytes = std::size_t{64} << 20;

struct KeptScratch {
    std::size_t n = 0;
    std::vector<BatchScratch> threads;
};

KeptScratch& keptScratch() {
    static KeptScratch kept;
    return kept;
}

// The scratch that `threads` threads hold on `n` bars and `m` trades with
// `k` sets (see batchGroup() and BatchScratch), in bytes: for each set in
// hand three doubles a bar and its booked trades, and per thread some ten
// doubles a trade.
std::size_t scratchBytes(std::size_t n, std::size_t m, std::size_t k, std::size_t threads) {
    const std::size_t group = batch::batchGroup(n, k, threads);
    return threads * (group * (3 * sizeof(double) * n + sizeof(LedgerTrade) * m) +
                      12 * sizeof(double) * m);
}

}  // namespace

Rcpp::List batchBacktestInterface(SEXP ohlc, SEXP trades, SEXP levels, SEXP settings,
                                  int threads) {
    if (threads < 1 || threads == kIntNA) {
        throw std::invalid_argument("`threads` is " + intText(threads) + ", not at least 1");
    }
    const DoubleInput prices(ohlc);
    const Bars bars = barMatrix(prices);
    const std::size_t n = bars.close.size();
    if (n == 0) throw std::invalid_argument("`ohlc` has no bars");

    const TradeSignals tradeList(trades, "trades", static_cast<long>(n), false);
    const std::size_t m = tradeList.size();
    requireInts(tradeList.sides(), "trades", "Side", -1, 1);
    for (std::size_t t = 0; t < m; ++t) {
        const double w = tradeList.weights()[t];
        if (!(w >= 0 && std::isfinite(w))) {
            throw std::invalid_argument(memberAt("trades", "Weight", t) + " is " + numberText(w) +
                                        ", not a finite number of at least 0");
        }
    }

    const DoubleInput stopIn(listElement(levels, "levels", "stop_loss"));
    const std::size_t k = stopIn.size();
    const DoubleInput trailIn = levelColumn<REALSXP>(levels, "stop_trailing", k);
    const DoubleInput targetIn = levelColumn<REALSXP>(levels, "profit_target", k);
    const IntInput durationIn = levelColumn<INTSXP>(levels, "max_duration", k);
    const DoubleInput tickIn = levelColumn<REALSXP>(levels, "tick_size", k);
    const LogicalInput openIn = levelColumn<LGLSXP>(levels, "next_open", k);
    const DoubleInput commissionIn = levelColumn<REALSXP>(levels, "commission", k);
    const DoubleInput fixedIn = levelColumn<REALSXP>(levels, "commission_fixed", k);
    const DoubleInput slippageIn = levelColumn<REALSXP>(levels, "slippage", k);
    const DoubleInput capitalIn = levelColumn<REALSXP>(levels, "capital", k);
    const DoubleInput sizeIn = levelColumn<REALSXP>(levels, "size", k);
    const IntInput typeIn = levelColumn<INTSXP>(levels, "size_type", k);
    const LogicalInput wholeIn = levelColumn<LGLSXP>(levels, "whole_units", k);
    const LogicalInput relativeIn = levelColumn<LGLSXP>(levels, "relative", k);
    const IntInput orderIn = levelColumn<INTSXP>(levels, "entry_order", k);
    const DoubleInput offsetIn = levelColumn<REALSXP>(levels, "entry_offset", k);
    const IntInput expiryIn = levelColumn<INTSXP>(levels, "entry_expiry", k);
    const LogicalInput reenterIn = levelColumn<LGLSXP>(levels, "reenter", k);
    const IntInput cooldownIn = levelColumn<INTSXP>(levels, "cooldown", k);
    requireAtLeast(stopIn, "stop_loss", 0, true);
    requireAtLeast(trailIn, "stop_trailing", 0, true);
    requireAtLeast(targetIn, "profit_target", 0, true);
    requireInts(durationIn.view(), "levels", "max_duration", 0, INT_MAX);
    requireAtLeast(tickIn, "tick_size", 0, false);
    requireFlags(openIn, "next_open");
    requireAtLeast(commissionIn, "commission", 0, false);
    requireAtLeast(fixedIn, "commission_fixed", 0, false);
    requireAtLeast(slippageIn, "slippage", 0, false);
    requireAtLeast(capitalIn, "capital", 0, false);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(capitalIn.view()[j] > 0)) {
            throw std::invalid_argument(memberAt("levels", "capital", j) + " is " +
                                        numberText(capitalIn.view()[j]) + ", not above 0");
        }
    }
    requireAtLeast(sizeIn, "size", 0, false);
    for (std::size_t j = 0; j < k; ++j) {
        const int type = typeIn.view()[j];
        sizeTypeOf(memberAt("levels", "size_type", j), type == kIntNA ? NA_REAL : type);
    }
    requireFlags(wholeIn, "whole_units");
    requireFlags(relativeIn, "relative");
    requireInts(orderIn.view(), "levels", "entry_order", kOrderMarket, kOrderStop);
    requireAtLeast(offsetIn, "entry_offset", 0, false);
    requireInts(expiryIn.view(), "levels", "entry_expiry", 1, INT_MAX);
    requireFlags(reenterIn, "reenter");
    requireInts(cooldownIn.view(), "levels", "cooldown", 0, INT_MAX);
    // Financing and margin calls: columns that may be left out of `levels`
    // together (no financing then, and the views stay empty), and the bar
    // times of the rates, checked as the single ledger checks them for
    // every set with a rate above 0.
    std::unique_ptr<DoubleInput> borrowIn, cashRateIn, marginIn;
    std::unique_ptr<LogicalInput> interestIn;
    ExecutionRules calendar;
    calendar.times = optionalSettingBars<REALSXP>(settings, "times");
    if (hasSetting(levels, "borrow_rate")) {
        borrowIn.reset(new DoubleInput(levelColumn<REALSXP>(levels, "borrow_rate", k)));
        cashRateIn.reset(new DoubleInput(levelColumn<REALSXP>(levels, "cash_rate", k)));
        interestIn.reset(new LogicalInput(levelColumn<LGLSXP>(levels, "cash_interest", k)));
        marginIn.reset(new DoubleInput(levelColumn<REALSXP>(levels, "maintenance_margin", k)));
        requireAtLeast(*borrowIn, "borrow_rate", 0, false);
        requireAtLeast(*cashRateIn, "cash_rate", 0, false);
        requireFlags(*interestIn, "cash_interest");
        requireAtLeast(*marginIn, "maintenance_margin", 0, false);
        for (std::size_t j = 0; j < k; ++j) {
            calendar.borrowRate = borrowIn->view()[j];
            calendar.cashRate = cashRateIn->view()[j];
            if (financed(calendar)) {
                checkBarRules(calendar, n);
                break;
            }
        }
    }
    const auto viewOr = [](const auto& in) {
        return in ? in->view() : decltype(in->view())();
    };

    BatchOptions options;
    const SEXP ppy = listElement(settings, "settings", "periods_per_year");
    options.annualise = !Rf_isNull(ppy);
    options.periodsPerYear = 0;
    if (options.annualise) {
        const DoubleInput p(ppy);
        if (p.size() != 1 || !(p.view()[0] > 0) || !std::isfinite(p.view()[0])) {
            throw std::invalid_argument(
                "`settings$periods_per_year` must be NULL or one finite number above 0");
        }
        options.periodsPerYear = p.view()[0];
    }
    options.na = NA_REAL;
    options.threads = threads;

    const BatchTrades batchTrades{tradeList.entries(), tradeList.exits(), tradeList.sides(),
                                  tradeList.weights()};
    const BatchSetColumns setColumns{stopIn.view(),     trailIn.view(),   targetIn.view(),
                                  durationIn.view(), tickIn.view(),    openIn.view(),
                                  commissionIn.view(), fixedIn.view(), slippageIn.view(),
                                  capitalIn.view(),  sizeIn.view(),    typeIn.view(),
                                  wholeIn.view(),    relativeIn.view(),
                                  orderIn.view(),    offsetIn.view(),  expiryIn.view(),
                                  reenterIn.view(),  cooldownIn.view(),
                                  viewOr(borrowIn),  viewOr(cashRateIn), viewOr(interestIn),
                                  viewOr(marginIn),  calendar.times};

    // Every output is an R vector allocated here, on R's thread; the threads
    // only write into their memory. One column per statistic, of its type.
    Rcpp::List result(allocGuarded<VECSXP>(kStatisticCount + 3));
    BatchStats stats;
    for (std::size_t c = 0; c < kStatisticCount; ++c) {
        if (kStatistics[c].integer) {
            Rcpp::IntegerVector v = newInts(k);
            stats.ints[c] = viewOf(v);
            SET_VECTOR_ELT(result, static_cast<R_xlen_t>(c), v);
        } else {
            Rcpp::NumericVector v = newDoubles(k);
            stats.doubles[c] = viewOf(v);
            SET_VECTOR_ELT(result, static_cast<R_xlen_t>(c), v);
        }
    }
    Rcpp::IntegerVector failedOut = newInts(k);
    stats.failed = viewOf(failedOut);
    SET_VECTOR_ELT(result, kStatisticCount, failedOut);
    Rcpp::IntegerVector cancelledOut = newInts(k);
    stats.cancelled = viewOf(cancelledOut);
    SET_VECTOR_ELT(result, kStatisticCount + 1, cancelledOut);
    Rcpp::NumericVector financingOut = newDoubles(k);
    stats.financing = viewOf(financingOut);
    SET_VECTOR_ELT(result, kStatisticCount + 2, financingOut);

    // No more threads than sets; each thread sizes its scratch on its first
    // set, or reuses what it kept from the call before (see keptScratch()).
    // A thread that cannot be started is reported as std::system_error.
    const int used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads),
                                                            std::max<std::size_t>(k, 1)));
    options.threads = used;
    KeptScratch& kept = keptScratch();
    const bool keep = scratchBytes(n, m, k, static_cast<std::size_t>(used)) <= kKeptScratchBytes;
    if (kept.n != n || !keep) std::vector<BatchScratch>().swap(kept.threads);
    kept.n = n;
    kept.threads.resize(static_cast<std::size_t>(used));
    // Scratch too large to keep is let go on every way out (an interrupt too).
    struct Release {
        KeptScratch& kept;
        bool keep;
        ~Release() {
            if (!keep) std::vector<BatchScratch>().swap(kept.threads);
        }
    } release{kept, keep};
    // R's thread asks for a user interrupt while the worker threads play the
    // sets; an interrupt stops them after their current set.
    batchBacktest(bars, batchTrades, setColumns, k, options, stats, kept.threads,
                  [] { checkInterrupt(); });

    const char* names[kStatisticCount + 3];
    for (std::size_t c = 0; c < kStatisticCount; ++c) names[c] = kStatistics[c].name;
    names[kStatisticCount] = "failed";
    names[kStatisticCount + 1] = "cancelled";
    names[kStatisticCount + 2] = "financing";
    named(result, names, kStatisticCount + 3);
    return result;
}

}  // namespace vostrel
