# sweep_backtest() and walk_forward() over a universe: each row is a
# backtest_portfolio() run, and a universe of one instrument is the plain
# sweep on its bars.

# The moving-average strategy of the sweep tests, on every instrument.
pf_sweep_strategy <- function(ohlc, n = 10) {
  lapply(ohlc, function(b) {
    avg <- as.numeric(stats::filter(b$Close, rep(1 / n, n), sides = 1))
    ifelse(is.na(avg), 0, ifelse(b$Close > avg, 1, -1))
  })
}
pf_sweep_single <- function(ohlc, n = 10) pf_sweep_strategy(list(one = ohlc), n)$one

test_that("a universe of one instrument sweeps and walks forward as its bars alone", {
  bars <- pf_universe(1, 300)
  grid <- list(n = c(5, 20), stop_loss = c(0.02, NA), profit_target = c(0.03, NA))
  universe <- sweep_backtest(bars, pf_sweep_strategy, grid, tick_size = 0.01)
  plain <- sweep_backtest(bars$S1, pf_sweep_single, grid, tick_size = 0.01)
  expect_equal(as.data.frame(universe), as.data.frame(plain), ignore_attr = TRUE)
  expect_identical(row.names(universe), row.names(plain))

  grid <- list(n = c(5, 20), stop_loss = c(0.02, NA))
  wf_universe <- walk_forward(bars, pf_sweep_strategy, grid, train = 120, test = 60)
  wf_plain <- walk_forward(bars$S1, pf_sweep_single, grid, train = 120, test = 60)
  expect_equal(wf_universe$windows, wf_plain$windows)
  expect_equal(wf_universe$backtest$returns, wf_plain$backtest$returns)
  cols <- c("Entry", "Exit", "EntryTime", "ExitTime", "PnL", "Window")
  expect_equal(wf_universe$backtest$trades[cols], wf_plain$backtest$trades[cols])
})

test_that("a walk forward over one instrument counts cancelled orders and financing as its bars alone", {
  bars <- pf_universe(1, 300)
  grid <- list(n = c(5, 20), entry_offset = c(0.002, 0.01))
  args <- list(grid = grid, train = 120, test = 60, entry_order = "limit", entry_expiry = 2L,
               borrow_rate = 0.05, cash_rate = 0.03, cash_interest = TRUE, size = 0.8)
  universe <- do.call(walk_forward, c(list(bars, pf_sweep_strategy), args))$backtest
  plain <- do.call(walk_forward, c(list(bars$S1, pf_sweep_single), args))$backtest
  expect_gt(plain$cancelled, 0L)
  expect_identical(universe$cancelled, plain$cancelled)
  expect_equal(universe$financing, plain$financing)
  expect_equal(universe$returns, plain$returns)
})

test_that("a row of a sweep over instruments is backtest_portfolio() with its levels", {
  bars <- pf_universe(3, 200, holidays = list(c(5, 17, 40), integer(), 100:104))
  # Levels from the strategy, named by instrument, beside those of the grid.
  strategy <- function(ohlc, n = 10) {
    list(indicator = pf_sweep_strategy(ohlc, n), stop_trailing = c(S1 = 0.05, S2 = NA, S3 = 0.08))
  }
  grid <- expand.grid(n = c(5, 15), stop_loss = c(0.02, NA), size = c(0.2, 0.5))
  sw <- sweep_backtest(bars, strategy, grid, commission = 1e-3)
  for (i in c(2L, 7L)) {
    g <- grid[i, ]
    pf <- backtest_portfolio(bars, pf_sweep_strategy(bars, g$n), stop_loss = g$stop_loss,
                             size = g$size, stop_trailing = c(S1 = 0.05, S2 = NA, S3 = 0.08),
                             commission = 1e-3)
    expect_equal(unlist(sw[as.character(i), names(pf$stats)]), unlist(pf$stats))
  }
  expect_identical(attr(sw, "n"), length(pf$equity))

  # A row whose indicators miss an instrument fails alone, naming it.
  partial <- function(ohlc, n = 10) {
    ind <- pf_sweep_strategy(ohlc, n)
    if (n > 10) ind$S3 <- NULL
    ind
  }
  expect_warning(sw <- sweep_backtest(bars, partial, list(n = c(5, 15))), class = "vostrel_warning")
  expect_match(sw$error[sw$n == 15], "none for the instrument `S3`")
  expect_true(is.na(sw$error[sw$n == 5]))

  # Bad bars are reported once, as `ohlc`, naming the instrument.
  holed <- bars
  holed$S2$Close[3] <- -1
  expect_error(sweep_backtest(holed, pf_sweep_strategy, list(n = 5)),
               class = "vostrel_error_argument", regexp = "Instrument `S2`: `ohlc` must be")
})

test_that("a walk forward over instruments on different calendars trades the union of times", {
  bars <- pf_universe(2, 240, holidays = list(c(30, 31, 100, 161)))
  wf <- walk_forward(bars, pf_sweep_strategy, list(n = c(5, 20), stop_loss = c(0.03, NA)),
                     train = 100, test = 60)
  times <- sort(unique(c(bars$S1$Date, bars$S2$Date)))
  bt <- wf$backtest
  expect_identical(wf$windows$test_from, times[wf$windows$test_start])
  expect_identical(bt$index, times[wf$first_bar:length(times)])
  expect_setequal(unique(bt$trades$Symbol), c("S1", "S2"))
  expect_true(all(bt$trades$Entry >= 1 & bt$trades$Exit <= length(bt$returns)))
  expect_identical(bt$index[bt$trades$Entry], bt$trades$EntryTime)
  expect_identical(bt$index[bt$trades$Exit], bt$trades$ExitTime)
  expect_false(anyNA(wf$windows$out_of_sample))
})
