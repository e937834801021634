// Registration of the entry points with R. A registered routine has a
// declared number of arguments, so a .Call with the wrong number of them is
// an R error instead of a call that reads arguments that are not there.
// Dynamic lookup stays on, so that `.Call("vostrel_...", PACKAGE =
// "vostrel")` keeps finding every routine by name; registered ones are found
// first, with their count.
// deferred.h brings Rcpp, which must come before R's own headers.
#include "deferred.h"

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "entry_points.h"

namespace {

// The number of arguments, taken from the declaration so that the table
// cannot get it wrong.
template <class... Args>
constexpr int arity(SEXP (*)(Args...)) {
    return static_cast<int>(sizeof...(Args));
}

// R keeps every routine as a DL_FUNC and calls it with the registered number
// of arguments. The cast goes through void (*)(), the generic function type,
// because a direct cast between function types with different parameters is
// what -Wcast-function-type is there to flag.
template <class... Args>
DL_FUNC routine(SEXP (*fun)(Args...)) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(fun));
}

}  // namespace

// One line per routine.
#define VOSTREL_CALL(name) {#name, routine(&name), arity(&name)}

static const R_CallMethodDef callMethods[] = {
    VOSTREL_CALL(vostrel_locfInterface),
    VOSTREL_CALL(vostrel_leadingNAs),
    VOSTREL_CALL(vostrel_laguerreFilterInterface),
    VOSTREL_CALL(vostrel_laguerreRSIInterface),
    VOSTREL_CALL(vostrel_zigZagInterface),
    VOSTREL_CALL(vostrel_indicatorFromTrendlineInterface),
    VOSTREL_CALL(vostrel_constructIndicatorInterface),
    VOSTREL_CALL(vostrel_tradesFromIndicatorInterface),
    VOSTREL_CALL(vostrel_processTradeInterface),
    VOSTREL_CALL(vostrel_processTradesInterface),
    VOSTREL_CALL(vostrel_capTradeDurationInterface),
    VOSTREL_CALL(vostrel_tradeLevelsInterface),
    VOSTREL_CALL(vostrel_calculateReturnsInterface),
    VOSTREL_CALL(vostrel_backtestLedgerInterface),
    VOSTREL_CALL(vostrel_backtestInterface),
    VOSTREL_CALL(vostrel_settingsFastInterface),
    VOSTREL_CALL(vostrel_checkBarsInterface),
    VOSTREL_CALL(vostrel_sessionBarCodesInterface),
    VOSTREL_CALL(vostrel_barStepsInterface),
    VOSTREL_CALL(vostrel_batchBacktestInterface),
    VOSTREL_CALL(vostrel_portfolioLedgerInterface),
    VOSTREL_CALL(vostrel_portfolioBarScanInterface),
    VOSTREL_CALL(vostrel_tradeBootstrapInterface),
    VOSTREL_CALL(vostrel_buyAndHoldInterface),
    VOSTREL_CALL(vostrel_backtestStatisticsInterface),
    VOSTREL_CALL(vostrel_statisticTableInterface),
    {nullptr, nullptr, 0}};

#undef VOSTREL_CALL

extern "C" void R_init_vostrel(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
    vostrel::registerDeferredSeries(dll);
}
