# The running peak of an equity curve and its drawdown, for every curve of
# the package computed in R: a backtest's from its returns, and those the
# report and the plots measure. (The native ledger and buy and hold keep
# the same rule bar by bar.)

# The flat account, where the equity starts: the capital in relative mode,
# a profit of 0 in absolute mode.
equity_flat <- function(relative, capital) if (relative) capital else 0

# The highest equity so far, never below the flat account, because fees can
# make the first bar lose. A missing equity leaves the peak missing from
# there on, as cummax() does.
equity_peak <- function(equity, relative, capital) {
  pmax(cummax(equity), equity_flat(relative, capital))
}

# The fall of the equity from its running peak: a fraction of the peak in
# relative mode, money in absolute mode.
equity_drawdown <- function(equity, relative, capital) {
  peak <- equity_peak(equity, relative, capital)
  if (relative) equity / peak - 1 else equity - peak
}
