# The bootstrap of trades the slow way, for the native replay to match: each
# path's trades listed from its draws, then its equity compounded trade by
# trade in R.

# The paths of the draws `starts` (a matrix, one column per path, the first
# trade of each block) over the trades' returns on equity `returns`, in the
# columns trade_bootstrap() gives.
bootstrap_reference <- function(returns, starts, block, capital) {
  m <- length(returns)
  starts <- as.matrix(starts)
  rows <- lapply(seq_len(ncol(starts)), function(p) {
    # Block b plays `block` trades from its start, round from the last trade
    # to the first; the path stops at m trades.
    trades <- unlist(lapply(starts[, p], function(s) (s - 1 + seq_len(block) - 1) %% m + 1))
    r <- returns[trades[seq_len(m)]]
    equity <- Reduce(function(e, x) e * (1 + x), r, capital, accumulate = TRUE)[-1]
    ruin <- which(!(equity > 0))[1]
    if (!is.na(ruin)) {
      r <- r[seq_len(ruin)]
      equity <- equity[seq_len(ruin)]
    }
    peak <- cummax(c(capital, equity))[-1]
    runs <- rle(r < 0)
    data.frame(final_equity = equity[length(equity)],
               total_return = equity[length(equity)] / capital - 1,
               max_drawdown = max(0, 1 - equity / peak),
               losing_streak = as.integer(max(0, runs$lengths[runs$values])),
               ruined = !is.na(ruin))
  })
  do.call(rbind, rows)
}

# The equity at each trade's entry: the capital plus the PnL of every other
# trade of its window that closed at or before its entry, one trade at a time.
bootstrap_reference_equity <- function(trades, capital, entry = trades$Entry,
                                       exit = trades$Exit) {
  window <- trades$Window %||% rep(1L, nrow(trades))
  vapply(seq_len(nrow(trades)), function(k) {
    before <- setdiff(which(window == window[k] & exit <= entry[k]), k)
    capital + sum(trades$PnL[before])
  }, 1)
}
