# backtest() books buy and hold in the native ledger's pass over the bars;
# benchmark_series() computes every other benchmark in R. Both must give
# the same curve to the bit, missing closes included.

test_that("the ledger's buy and hold is benchmark_series() of the close, to the bit", {
  ohlc <- make_bars(300, seed = 11, volatility = 0.03, half_life = 50)
  ind <- rep(rep(c(0, 1, 0, -1), each = 6), length.out = 300)
  gappy <- ohlc
  # Missing closes on flat bars only, where no trade fills: NA, and NaN,
  # which R keeps apart from NA.
  gappy[c(3, 17), 4] <- NA
  gappy[40, 4] <- NaN
  cases <- list(
    list(bars = ohlc, relative = TRUE, capital = 1),
    list(bars = ohlc, relative = FALSE, capital = 1e4),
    list(bars = gappy, relative = TRUE, capital = 3),
    list(bars = gappy, relative = FALSE, capital = 7)
  )
  for (case in cases) {
    bt <- backtest(case$bars, ind, relative = case$relative, capital = case$capital,
                   check_bars = FALSE)
    close <- as.double(case$bars[, 4])
    expect_identical(bt$close, close)
    expect_identical(bt$benchmark, benchmark_series(close, "buy and hold", case$relative,
                                                    case$capital))
  }
  # The same elements in the same order as with a benchmark of one's own.
  own <- backtest(ohlc, ind, benchmark = ohlc[, 4])
  expect_identical(names(backtest(ohlc, ind)), names(own))
  expect_identical(backtest(ohlc, ind)$benchmark[-1], own$benchmark[-1])
})
