# backtest() books buy and hold in the native ledger's pass over the bars;
# benchmark_series() computes every other benchmark (a user's, a
# walk-forward's, a portfolio's equal weights) by the same native routine.
# Both must give plain R's curve to the bit, missing closes included.

test_that("benchmark_series() is plain R's buy and hold of any prices, to the bit", {
  set.seed(3)
  walk <- 100 * exp(cumsum(0.02 * rnorm(400)))
  gappy <- walk
  gappy[c(5, 90)] <- NA
  gappy[33] <- NaN
  gappy[200] <- Inf
  gappy[201] <- 0
  prices <- list(numeric(), 50, c(50, 45), walk, gappy, 11:40, c(3, 1, 0.5, 2, 8, 0.25))
  for (p in prices) for (relative in c(TRUE, FALSE)) for (capital in c(1, 7L, 1e4)) {
    label <- sprintf("%d prices, relative = %s, capital = %s", length(p), relative, capital)
    expect_identical(benchmark_series(p, "b", relative, capital),
                     c(list(label = "b"), ref_buy_and_hold(p, relative, capital)), label = label)
  }
})

test_that("the native buy and hold refuses a capital it cannot hold", {
  for (bad in list(0, -1, NA_real_, Inf)) {
    err <- expect_error(call_native("vostrel_buyAndHoldInterface", c(1, 2), bad, TRUE))
    expect_match(conditionMessage(err), "`capital` is .*, not a finite number above 0")
  }
})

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
