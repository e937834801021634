// The columns of booked trades that the money ledger of one trade list and
// the portfolio's shared ledger both return: the exit simulation's outcome
// and the money of each trade, in one order for both.
#ifndef VOSTREL_LEDGER_COLUMNS_H
#define VOSTREL_LEDGER_COLUMNS_H

#include <Rcpp.h>

#include <cstddef>

#include "boundary.h"
#include "ledger_algorithms.h"

namespace vostrel {

struct LedgerTradeColumns {
    static const int count = 15;
    // The names of the columns in the order of `parts()`.
    static const char* const* names() {
        static const char* const n[count] = {
            "EntryPrice", "ExitPrice", "Gain",     "MinPrice", "MaxPrice", "MAE",   "MFE",
            "Reason",     "EntryFill", "ExitFill", "Units",    "Fees",     "PnL",   "Return",
            "Financing"};
        return n;
    }

    Rcpp::NumericVector entryPrice, exitPrice, gain, minPrice, maxPrice, mae, mfe;
    Rcpp::IntegerVector reason;
    Rcpp::NumericVector entryFill, exitFill, units, fees, pnl, ret;
    Rcpp::NumericVector financing;

    explicit LedgerTradeColumns(std::size_t k)
        : entryPrice(newDoubles(k)), exitPrice(newDoubles(k)), gain(newDoubles(k)),
          minPrice(newDoubles(k)), maxPrice(newDoubles(k)), mae(newDoubles(k)),
          mfe(newDoubles(k)), reason(newInts(k)), entryFill(newDoubles(k)),
          exitFill(newDoubles(k)), units(newDoubles(k)), fees(newDoubles(k)),
          pnl(newDoubles(k)), ret(newDoubles(k)), financing(newDoubles(k)) {}

    void set(R_xlen_t j, const LedgerTrade& r) {
        entryPrice[j] = r.entryPrice;
        exitPrice[j] = r.outcome.exitPrice;
        gain[j] = r.outcome.gain;
        minPrice[j] = r.outcome.minPrice;
        maxPrice[j] = r.outcome.maxPrice;
        mae[j] = r.outcome.mae;
        mfe[j] = r.outcome.mfe;
        reason[j] = r.outcome.exitReason;
        entryFill[j] = r.entryFill;
        exitFill[j] = r.exitFill;
        units[j] = r.units;
        fees[j] = r.fees;
        pnl[j] = r.pnl;
        ret[j] = r.ret;
        financing[j] = r.financing;
    }

    // Writes the columns, in the order of `names()`, to out[0] to out[count - 1].
    void parts(SEXP* out) const {
        const SEXP p[count] = {entryPrice, exitPrice, gain,     minPrice, maxPrice,
                               mae,        mfe,       reason,   entryFill, exitFill,
                               units,      fees,      pnl,      ret,      financing};
        for (int i = 0; i < count; ++i) out[i] = p[i];
    }
};

}  // namespace vostrel

#endif
