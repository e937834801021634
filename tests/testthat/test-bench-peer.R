# The vectorised base-R peer that bench/backtest.R times against backtest()
# must play the same strategy, or the ratio compares two different things.
test_that("the base-R peer gives backtest()'s trades and equity", {
  # Gaps wide enough for stops and targets at the open; the last trade
  # leaves at the next open, runs to the end of the data, leaves at the
  # close of the last bar, or (581 bars) its signal on the last bar opens
  # nothing.
  bars <- make_bars(600, seed = 3, volatility = 0.002, gap = 0.003, half_life = 200)
  for (n in c(600, 590, 591, 581)) {
    ohlc <- bars[seq_len(n), ]
    ind <- rep(rep(c(1, 0), each = 10), length.out = n)
    bt <- backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01,
                   entry = "next_open", commission = 5e-4, slippage = 1e-4, capital = 1e5)
    peer <- peer_backtest(ohlc, ind, capital = 1e5)
    expect_true(all(c(0L, 5L, 7L, 8L, 9L, 10L) %in% bt$trades$Reason))
    expect_equal(as.data.frame(bt$trades[names(peer$trades)]), peer$trades)
    expect_equal(bt$equity, peer$equity)
  }
})
