// Interface functions of the statistics of a backtest.
#ifndef VOSTREL_STATISTICS_H
#define VOSTREL_STATISTICS_H

#include <Rcpp.h>

namespace vostrel {

// The statistics of one backtest: `trades` a list of the trade columns
// (gain, pnl, position, bars, fees, units, entry_fill, exit_fill; NULL where a
// backtest lacks one), `account` a list of the per-bar returns, equity,
// drawdown and risk_free (NULL, one value or one per bar), `settings` a list
// of relative, capital, periods_per_year (NULL: none) and fees (NULL: the
// trades' sum). A named list of one value per statistic.
SEXP backtestStatisticsInterface(SEXP trades, SEXP account, SEXP settings);

// The table of the statistics: a list of `name`, `lower_better` and
// `integer`, one element per statistic in the order of their columns.
SEXP statisticTableInterface();

}  // namespace vostrel

#endif
