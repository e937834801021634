bars <- make_bars(600, seed = 11, volatility = 0.02, shape = "data.frame",
                  dates = as.Date("2020-01-01"))
# Runs of long and short positions of random length, entered at the close.
boot_indicator <- function(n, seed) {
  set.seed(seed)
  rep(sample(c(-1, 0, 1, 0.5), n, replace = TRUE), sample(2:9, n, replace = TRUE))[seq_len(n)]
}
ind <- boot_indicator(nrow(bars), 4)
bt <- backtest(bars, ind, commission = 1e-3, commission_fixed = 2, slippage = 5e-4,
               capital = 1e4, stop_loss = 0.03)

test_that("the native replay matches the plain-R bootstrap on the same draws", {
  set.seed(5)
  cases <- list(
    list(returns = stats::rnorm(7, 0, 0.05), block = 1L),
    list(returns = stats::rnorm(23, 0.002, 0.03), block = 4L),   # blocks cut at the end
    list(returns = stats::rnorm(23, 0.002, 0.03), block = 23L),
    list(returns = c(0.1, 0, -0.02, 0, -0.5, 0.3), block = 2L),  # no change is no loss
    # A loss of the whole equity and more: ruined, no trade after it.
    list(returns = c(0.05, -1, 0.2, -1.5, 0.1, -0.3), block = 3L),
    list(returns = 0.01, block = 1L)
  )
  for (case in cases) {
    m <- length(case$returns)
    starts <- bootstrap_draws(m, 300, case$block)
    info <- paste(m, case$block)
    expect_identical(dim(starts), c((m + case$block - 1L) %/% case$block, 300L), info = info)
    expect_true(all(starts >= 1 & starts <= m), info = info)
    native <- bootstrap_paths(case$returns, starts, case$block, 250)
    expect_identical(native, bootstrap_reference(case$returns, starts, case$block, 250),
                     info = info)
  }
  # Every start is drawn: the last trades begin blocks that wrap round.
  expect_setequal(bootstrap_draws(5, 400, 3), 1:5)
  # The native checks of what R hands it.
  call <- function(...) .Call("vostrel_tradeBootstrapInterface", ..., PACKAGE = "vostrel")
  native <- list(
    list(quote(call(c(0.1, NA), 1L, 1L, 1)), "`returns[2]` is not a finite number"),
    list(quote(call(numeric(), 1L, 1L, 1)), "`returns` has no trades"),
    list(quote(call(c(0.1, 0.2), c(1L, 3L), 1L, 1)),
         "`starts[2]` is 3, outside the trades 1 to 2"),
    list(quote(call(c(0.1, 0.2), 1:3, 1L, 1)),
         "`starts` has 3 elements, not a multiple of the 2 blocks"),
    list(quote(call(c(0.1, 0.2), 1L, 3L, 1)), "`block` is 3, not a whole number from 1 to the 2 trades"),
    list(quote(call(c(0.1, 0.2), 1L, 2L, 0)), "`capital` is not a finite number above 0")
  )
  for (case in native) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("a backtest's trades are replayed as their PnL over the equity at entry", {
  boot <- trade_bootstrap(bt, n = 400, seed = 3)
  tr <- bt$trades
  equity <- bootstrap_reference_equity(tr, 1e4)
  expect_equal(boot$entry_equity, equity)
  # One instrument: the equity at entry is the curve's before the entry bar
  # whenever the trade before ended earlier.
  apart <- c(TRUE, tr$Entry[-1] > tr$Exit[-nrow(tr)])
  curve <- c(1e4, as.numeric(bt$equity))[tr$Entry]
  expect_equal(boot$entry_equity[apart], curve[apart])
  expect_identical(boot$returns, tr$PnL / boot$entry_equity)
  # In their own order the trades end where the backtest ended, with its
  # longest losing streak.
  st <- backtest_stats(bt)
  expect_equal(boot$observed$final_equity, as.numeric(bt$equity)[bt$n])
  expect_identical(boot$observed$losing_streak, as.integer(st$max_consecutive_losses))
  expect_identical(boot$paths, bootstrap_reference(boot$returns, boot$starts, boot$block, 1e4))
  expect_identical(boot$block, as.integer(round(nrow(tr)^(1 / 3))))
  expect_identical(boot$quantiles$max_drawdown,
                   unname(stats::quantile(boot$paths$max_drawdown, c(0.05, 0.25, 0.5, 0.75, 0.95))))
  # In absolute mode too, where the equity is the capital plus the profit.
  units <- backtest(bars, ind, relative = FALSE, size = 10, size_type = "units",
                    capital = 5e3, commission_fixed = 1)
  ab <- trade_bootstrap(units, n = 10, seed = 1)
  expect_equal(ab$observed$final_equity, 5e3 + sum(units$trades$PnL))
  expect_equal(ab$entry_equity, bootstrap_reference_equity(units$trades, 5e3))
  # Trades drawn one by one: one start per trade of every path.
  one <- trade_bootstrap(bt, n = 50, block = 1, seed = 3)
  expect_identical(dim(one$starts), c(nrow(tr), 50L))
  expect_identical(one$paths, bootstrap_reference(one$returns, one$starts, 1L, 1e4))
})

test_that("a seed or set.seed() repeats the bootstrap; a seed leaves the session's numbers alone", {
  a <- trade_bootstrap(bt, n = 200, seed = 9)
  set.seed(1)
  before <- .Random.seed
  b <- trade_bootstrap(bt, n = 200, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(a, b)
  expect_false(identical(a$paths, trade_bootstrap(bt, n = 200, seed = 10)$paths))
  set.seed(2)
  c1 <- trade_bootstrap(bt, n = 200)
  set.seed(2)
  c2 <- trade_bootstrap(bt, n = 200)
  expect_identical(c1, c2)
})

test_that("portfolios and walk-forward tests are bootstrapped from their own equity", {
  universe <- pf_universe(3, 250, holidays = list(c(10, 11, 50), integer(), 100:104))
  pf <- backtest_portfolio(universe, pf_indicators(universe), commission = 1e-3, capital = 1e5)
  boot <- trade_bootstrap(pf, n = 100, seed = 1)
  tr <- pf$trades
  # The instruments' bars differ: the times tell which trades had closed.
  expect_equal(boot$entry_equity,
               bootstrap_reference_equity(tr, 1e5, as.numeric(tr$EntryTime),
                                          as.numeric(tr$ExitTime)))
  expect_identical(boot$returns, tr$PnL / boot$entry_equity)
  expect_identical(boot$trades, nrow(tr))

  wf <- walk_forward(bars, function(ohlc, seed) boot_indicator(nrow(ohlc), seed),
                     list(seed = 1:2), train = 200, test = 200, capital = 1e4,
                     commission = 1e-3)
  wboot <- trade_bootstrap(wf, n = 100, seed = 1)
  wtr <- wf$backtest$trades
  expect_gt(length(unique(wtr$Window)), 1)
  # Each test stretch traded from the capital again.
  expect_equal(wboot$entry_equity, bootstrap_reference_equity(wtr, 1e4))
  expect_identical(wboot$entry_equity[match(unique(wtr$Window), wtr$Window)],
                   rep(1e4, length(unique(wtr$Window))))
})

test_that("results it cannot resample and bad arguments are classed errors", {
  flat <- backtest(bars, rep(0, nrow(bars)))
  e <- expect_error(trade_bootstrap(flat), "`bt` has no trades to resample",
                    class = "vostrel_error_no_trades")
  expect_identical(e$argument, "bt")
  by_hand <- bt
  by_hand$trades$PnL <- NULL
  lost <- bt
  lost$trades$PnL[2] <- NA
  cases <- list(
    list(quote(trade_bootstrap(list(trades = bt$trades))), "bt", "`bt` must be a backtest\\(\\)"),
    list(quote(trade_bootstrap(by_hand)), "bt", "whose trades have a `PnL`"),
    list(quote(trade_bootstrap(lost)), "bt", "trade 2 has no PnL"),
    list(quote(trade_bootstrap(bt, n = 0)), "n", "`n` must be one whole number of at least 1"),
    list(quote(trade_bootstrap(bt, block = 0)), "block", "`block` must be one whole number"),
    list(quote(trade_bootstrap(bt, block = nrow(bt$trades) + 1)), "block",
         sprintf("`block` must be at most the number of trades of `bt` \\(%d\\)", nrow(bt$trades))),
    list(quote(trade_bootstrap(bt, seed = "a")), "seed", "`seed` must be one whole number")
  )
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), case[[3]], class = "vostrel_error_argument",
                      info = deparse(case[[1]]))
    expect_identical(e$argument, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("print and plot show the quantiles and the trades' own figures", {
  boot <- trade_bootstrap(bt, n = 300, block = 1, seed = 4)
  out <- capture.output(print(boot))
  expect_match(out[1], sprintf(
    "300 paths of %d trades, trades drawn one by one, from a capital of 10,000", nrow(bt$trades)),
    fixed = TRUE)
  expect_match(out[2], "5%.*25%.*50%.*75%.*95%.*observed")
  expect_match(out[grep("^max_drawdown", out)], "%")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  d <- attr(expect_invisible(plot(boot)), "plot_data")
  expect_named(d, c("final_equity", "max_drawdown", "losing_streak"))
  expect_identical(d$max_drawdown$observed, 100 * boot$observed$max_drawdown)
  expect_identical(d$losing_streak$quantiles,
                   stats::quantile(boot$paths$losing_streak, c(0.05, 0.5, 0.95), names = FALSE))
})
