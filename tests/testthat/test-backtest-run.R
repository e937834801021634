# backtest() plays its checked arguments in one native run. The run must
# give what the native steps give one by one (the holding limits, the trade
# list, the per-trade levels, the ledger and buy and hold), and the series
# it makes only when they are first read must behave as plain vectors.

# The backtest of `ind` on `bars` through the separate native steps, with
# the levels as backtest() takes them (one value, one per trade or per bar).
run_by_steps <- function(bars, ind, levels, relative, capital) {
  ns <- asNamespace("vostrel")
  settings <- ns$backtest_level_defaults()
  settings[names(levels)] <- levels
  settings$relative <- relative
  settings$capital <- capital
  settings <- ns$backtest_settings(settings, NULL)
  trade_list <- ns$backtest_trade_list(ind, settings)
  m <- length(trade_list$Entry)
  per_trade <- lapply(stats::setNames(nm = ns$ledger_level_names), function(arg) {
    ns$backtest_levels(settings[[arg]], arg, m, nrow(bars), trade_list$Entry, NULL,
                       whole = arg == "max_duration")
  })
  out <- native_ledger(bars, ns$ledger_trade_inputs(trade_list, ind, per_trade),
                       ns$ledger_settings(settings))
  labels <- ns$exit_window_labels(ns$exit_reason_text(out$trades$Reason), out$trades$Reason,
                                  trade_list$Entry[out$trades$Trade],
                                  trade_list$Exit[out$trades$Trade], ind)
  out$labels <- labels
  out$benchmark <- .Call("vostrel_buyAndHoldInterface", bars[, 4], capital, relative,
                         PACKAGE = "vostrel")
  out
}

test_that("the one native run gives what the steps give one by one", {
  for (seed in 1:12) {
    set.seed(seed)
    n <- sample(c(2L, 40L, 300L), 1L)
    bars <- make_bars(n, seed = seed, volatility = 0.03)
    ind <- sample(c(-1, 0, 0, 0.5, 1, 2), n, replace = TRUE)
    per_bar <- stats::runif(n, 0.005, 0.05)
    per_bar[sample(n, n %/% 5)] <- NaN
    levels <- list(
      stop_loss = sample(list(NA, 0.02, per_bar), 1L)[[1L]],
      stop_trailing = sample(list(NA, 0.01, NaN), 1L)[[1L]],
      profit_target = sample(list(NA, 0.03, per_bar), 1L)[[1L]],
      max_duration = sample(c(0L, 3L), 1L),
      tick_size = sample(c(0, 0.01), 1L),
      max_long = sample(c(-1, 4), 1L), min_short = sample(c(0, 2), 1L),
      entry = sample(c("close", "next_open"), 1L), commission = 1e-3,
      size = sample(c(1, 3), 1L)
    )
    relative <- seed %% 3 != 0
    capital <- sample(c(1, 1e4), 1L)
    bt <- do.call(backtest, c(list(bars, ind), levels,
                              list(relative = relative, capital = capital)))
    ref <- run_by_steps(bars, ind, levels, relative, capital)
    info <- paste("seed", seed)
    shared <- setdiff(intersect(names(bt$trades), names(ref$trades)), "Position")
    expect_identical(as.list(bt$trades[shared]), as.list(ref$trades[shared]), info = info)
    expect_identical(bt$trades$ReasonLabel, ref$labels, info = info)
    expect_identical(bt$trades$Bars, ref$trades$Exit - ref$trades$Entry, info = info)
    for (nm in c("returns", "equity", "drawdown", "skipped", "ruined")) {
      expect_identical(bt[[nm]], ref[[nm]], info = paste(info, nm))
    }
    expect_identical(bt$close, unname(bars[, 4]), info = info)
    expect_identical(bt$benchmark[c("returns", "equity", "drawdown")], ref$benchmark,
                     info = info)
  }
})

test_that("an account ruined by leverage is the same in the one run", {
  bars <- make_bars(200, seed = 3, volatility = 0.05)
  ind <- rep(c(1, 0, -1, 0), each = 10, length.out = 200)
  bt <- backtest(bars, ind, size = 40)
  ref <- run_by_steps(bars, ind, list(size = 40), TRUE, 1)
  expect_false(is.na(bt$ruined))
  expect_identical(bt$ruined, ref$ruined)
  expect_identical(bt$skipped, ref$skipped)
  expect_identical(bt$trades$ReasonLabel, ref$labels)
  expect_identical(bt$drawdown, ref$drawdown)
})

test_that("series made when first read behave as plain vectors", {
  bars <- make_bars(50, seed = 2)
  ind <- rep(c(1, 0), each = 5, length.out = 50)
  bt <- backtest(bars, ind, stop_loss = 0.01)
  again <- backtest(bars, ind, stop_loss = 0.01)
  # Read once: the values stay, and a change to a copy leaves them alone.
  close <- bt$close
  close[1] <- -1
  expect_identical(bt$close, unname(bars[, 4]))
  dd <- bt$drawdown
  dd[] <- 0
  expect_identical(bt$drawdown, again$drawdown)
  expect_false(all(bt$drawdown == 0))
  # The bars they are made from are the caller's: changing those afterwards
  # changes a copy.
  own <- bars
  kept <- backtest(own, ind, stop_loss = 0.01)
  own[, "Close"] <- 0
  expect_identical(kept$close, unname(bars[, 4]))
  expect_identical(kept$benchmark$equity, again$benchmark$equity)
  # Serialised before and after they were read, they come back identical.
  fresh <- backtest(bars, ind, stop_loss = 0.01)
  back <- unserialize(serialize(fresh, NULL))
  expect_identical(back, again)
  expect_identical(unserialize(serialize(bt, NULL)), again)
  expect_identical(attributes(bt$benchmark$equity), NULL)
  expect_type(bt$benchmark$drawdown, "double")
  expect_length(bt$benchmark$returns, 50L)
})

test_that("the tick is checked against the largest finite price, bars checked or not", {
  ns <- asNamespace("vostrel")
  bars <- make_bars(30, seed = 4)
  ind <- rep(c(1, 0), each = 3, length.out = 30)
  # The largest price in the open of one bar and a missing high elsewhere:
  # only unchecked bars can hold them.
  odd <- bars
  odd[7, "Open"] <- odd[7, "High"] <- 250
  odd[9, "High"] <- NA
  odd[11, "Low"] <- -Inf
  cases <- list(list(bars = bars, check = TRUE), list(bars = odd, check = FALSE))
  for (case in cases) {
    err <- expect_error(backtest(case$bars, ind, stop_loss = 0.5, tick_size = 1e-320,
                                 check_bars = case$check),
                        class = "vostrel_error_argument")
    ref <- tryCatch(ns$check_tick_reach(1e-320, list(matrix = case$bars), 0.5, NA, NA),
                    error = function(e) e)
    expect_identical(conditionMessage(err), conditionMessage(ref))
  }
  expect_match(conditionMessage(err), "250 x (1 + 0.5)", fixed = TRUE)
})

test_that("a faulty indicator is reported before the arguments checked after it", {
  bars <- make_bars(20, seed = 5)
  ind <- rep(1, 20)
  ind[4] <- NA
  for (other in list(list(commission = -1), list(check_bars = NA),
                     list(periods_per_year = 0), list(benchmark = 1:3))) {
    err <- expect_error(do.call(backtest, c(list(bars, ind), other)),
                        class = "vostrel_error_argument")
    expect_identical(err$argument, "indicator")
    expect_match(conditionMessage(err), "`indicator[4]` is NA", fixed = TRUE)
  }
  # With a sound indicator the other argument is named.
  err <- expect_error(backtest(bars, rep(1, 20), commission = -1),
                      class = "vostrel_error_argument")
  expect_identical(err$argument, "commission")
})

test_that("the indicator's fault comes before the bars', wherever each lies", {
  # More bars than the native pass reads in one block, with the faults in
  # different blocks.
  bars <- make_bars(10000, seed = 8)
  ind <- rep(c(1, 0), each = 5, length.out = 10000)
  late <- bars
  late[9000, "High"] <- late[9000, "Low"] / 2
  early <- bars
  early[10, "High"] <- early[10, "Low"] / 2
  bad <- ind
  bad[9500] <- Inf
  err <- expect_error(backtest(early, bad, tick_size = 0.01), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "`indicator[9500]` is Inf", fixed = TRUE)
  err <- expect_error(backtest(late, ind, tick_size = 0.01), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "bar 9000 with a high below its low", fixed = TRUE)
})

test_that("impossible bars are reported before the arguments checked after them", {
  bars <- make_bars(20, seed = 6)
  bars[5, "High"] <- bars[5, "Low"] / 2
  ind <- rep(c(1, 0), each = 2, length.out = 20)
  for (other in list(list(periods_per_year = 0), list(benchmark = 1:3),
                     list(stop_loss = c(0.1, 0.2)), list(max_duration = -1),
                     list(tick_size = 1e-320))) {
    err <- expect_error(do.call(backtest, c(list(bars, ind), other)),
                        class = "vostrel_error_argument")
    expect_identical(err$argument, "ohlc")
    expect_match(conditionMessage(err), "bar 5 with a high below its low", fixed = TRUE)
  }
  # A setting checked before the bars is named first, as before.
  err <- expect_error(backtest(bars, ind, commission = -1), class = "vostrel_error_argument")
  expect_identical(err$argument, "commission")
  expect_s3_class(backtest(bars, ind, check_bars = FALSE), "vostrel_backtest")
})
