# Each exit reason from a one-bar fixture after an entry at 100 (tick 1).
# Fields: side, levels, the bar (open, high, low, close), then the expected
# exit price, reason, lowest and highest.
reason_case <- function(side, levels, bar, price, reason, lowest, highest) {
  list(side = side, levels = levels, bar = bar, price = price, reason = reason,
       lowest = lowest, highest = highest)
}
reason_cases <- list(
  # long
  reason_case(1L, list(), c(101, 103, 99, 102), 102, 0L, 99, 103),
  reason_case(1L, list(stop_loss = 0.05), c(94, 96, 93, 95), 94, 1L, 94, 100),
  reason_case(1L, list(stop_loss = 0.05), c(99, 101, 94, 97), 95, 3L, 95, 101),
  reason_case(1L, list(stop_loss = 0.05), c(99, 101, NA, 94), 94, 4L, 100, 101),
  reason_case(1L, list(stop_trailing = 0.05), c(94, 96, 93, 95), 94, 5L, 94, 100),
  reason_case(1L, list(stop_trailing = 0.1), c(105, 110, 95, 108), 95, 7L, 95, 105),
  # the high moves the stop to round(104.5) = 105, above the close
  reason_case(1L, list(stop_trailing = 0.05), c(101, 110, 100, 104), 104, 8L, 100, 110),
  reason_case(1L, list(profit_target = 0.05), c(106, 107, 104, 105), 106, 9L, 100, 106),
  reason_case(1L, list(profit_target = 0.05), c(101, 106, 99, 104), 105, 10L, 99, 105),
  reason_case(1L, list(profit_target = 0.05), c(101, NA, 99, 106), 106, 12L, 99, 100),
  reason_case(1L, list(max_duration = 1L), c(101, 103, 99, 102), 102, 13L, 99, 103),
  # short
  reason_case(-1L, list(), c(99, 101, 97, 98), 98, 0L, 97, 101),
  reason_case(-1L, list(stop_loss = 0.05), c(106, 107, 104, 105), 106, 1L, 100, 106),
  reason_case(-1L, list(stop_loss = 0.05), c(101, 106, 99, 103), 105, 2L, 99, 105),
  reason_case(-1L, list(stop_loss = 0.05), c(101, NA, 99, 106), 106, 4L, 99, 100),
  reason_case(-1L, list(stop_trailing = 0.05), c(106, 107, 104, 105), 106, 5L, 100, 106),
  # the open lowers the stop to round(105.6) = 106, the high touches it
  reason_case(-1L, list(stop_trailing = 0.1), c(96, 106, 95, 100), 106, 6L, 96, 106),
  reason_case(-1L, list(stop_trailing = 0.1), c(96, 104, 90, 99), 99, 8L, 90, 104),
  reason_case(-1L, list(profit_target = 0.05), c(94, 96, 93, 95), 94, 9L, 94, 100),
  reason_case(-1L, list(profit_target = 0.05), c(99, 101, 94, 97), 95, 11L, 95, 101),
  reason_case(-1L, list(profit_target = 0.05), c(99, 101, NA, 94), 94, 12L, 100, 101),
  reason_case(-1L, list(max_duration = 1L), c(99, 101, 97, 98), 98, 13L, 97, 101)
)

test_that("every exit reason is reached on both sides, with its fill and extremes", {
  seen <- list(`1` = integer(), `-1` = integer())
  for (case in reason_cases) {
    bars <- bars_after_100(case$bar, c(100, 100, 100, 100))
    exit <- if (case$reason == 0L) 2L else 3L
    args <- c(list(bars, 1L, exit, case$side), case$levels)
    r <- do.call(native_trade, args)
    label <- sprintf("side %d, reason %d", case$side, case$reason)
    expect_identical(r$exit.reason, case$reason, label = label)
    expect_identical(r$exit.index, 2L, label = label)
    expect_identical(r$exit.price, case$price, label = label)
    expect_identical(c(r$min.price, r$max.price), c(case$lowest, case$highest), label = label)
    # the plain-R reading of the rules agrees
    ref <- do.call(ref_process_trade, c(
      list(bars[, 1], bars[, 2], bars[, 3], bars[, 4], 1L, exit, case$side),
      case$levels, list(tick = 1)))
    expect_equal(r, ref, label = label)
    seen[[as.character(case$side)]] <- c(seen[[as.character(case$side)]], case$reason)
  }
  expect_setequal(seen[["1"]], c(0:1, 3:5, 7:10, 12:13))
  expect_setequal(seen[["-1"]], c(0:2, 4:6, 8:9, 11:13))
})

test_that("the worked examples give their exact numbers", {
  # gap through a fixed stop at 95 (tick 0.01)
  r <- native_trade(bars_after_100(c(94, 96, 93, 95)), 1L, 2L, 1L, stop_loss = 0.05,
                    tick = 0.01)
  expect_identical(r$exit.reason, 1L)
  expect_identical(r$exit.price, 94)
  expect_identical(r$gain, 94 / 100 - 1)
  expect_identical(c(r$min.price, r$max.price), c(94, 100))

  # trailing stop lifted by the open to 95, touched by the low
  bar <- c(105, 110, 95, 108)
  r <- native_trade(bars_after_100(bar), 1L, 2L, 1L, stop_trailing = 0.1)
  expect_identical(r, list(exit.index = 2L, exit.price = 95, exit.reason = 7L,
                           gain = 95 / 100 - 1, min.price = 95, max.price = 105,
                           mae = 95 / 100 - 1, mfe = 105 / 100 - 1))
  # a fixed stop instead: same fill, but the bar's high counts
  r <- native_trade(bars_after_100(bar), 1L, 2L, 1L, stop_loss = 0.05)
  expect_identical(c(r$exit.price, r$max.price), c(95, 110))
  expect_identical(r$exit.reason, 3L)

  # short trailing stop 110 -> 106 (open) -> 99 (low), closed at the close
  r <- native_trade(bars_after_100(c(96, 104, 90, 99)), 1L, 2L, -1L, stop_trailing = 0.1)
  expect_identical(r, list(exit.index = 2L, exit.price = 99, exit.reason = 8L,
                           gain = 1 - 99 / 100, min.price = 90, max.price = 104,
                           mae = 1 - 104 / 100, mfe = 1 - 90 / 100))
})

test_that("levels are rounded as product, division by the tick, half away, multiplication", {
  bars <- rbind(c(10, 10, 10, 10), c(9.9, 9.9, 9.5, 9.6))
  # 0.97 * 10 / 0.25 = 38.8 -> 39 -> 9.75
  expect_identical(native_trade(bars, 1L, 2L, 1L, stop_loss = 0.03, tick = 0.25)$exit.price, 9.75)
  # a negative tick is its absolute value
  expect_identical(native_trade(bars, 1L, 2L, 1L, stop_loss = 0.03, tick = -0.25)$exit.price, 9.75)
  # tick 0: no rounding, the level is the product itself
  expect_identical(native_trade(bars, 1L, 2L, 1L, stop_loss = 0.03, tick = 0)$exit.price, (1 - 0.03) * 10)
  expect_identical(native_trade(bars, 1L, 2L, 1L, stop_loss = 0.03, tick = 0)$exit.reason, 3L)
  # 104.5 goes up to 105 (R's round() would give 104 and miss the close test)
  r <- native_trade(bars_after_100(c(101, 110, 100, 104)), 1L, 2L, 1L, stop_trailing = 0.05)
  expect_identical(r$exit.reason, 8L)
  # short side halves away from zero too: 1.05 * 90 / 1 = 94.5 -> 95
  r <- native_trade(rbind(c(90, 90, 90, 90), c(94, 95, 93, 93)), 1L, 2L, -1L, stop_loss = 0.05)
  expect_identical(c(r$exit.price, r$exit.reason), c(95, 2))
})

test_that("levels are the decimal prices a bar prints, so that touching them fills", {
  row <- function(...) rbind(...)
  cases <- list(
    # a long target 11.40 x 1.10 = 12.54, touched by a high of 12.54
    list(bars = row(c(11.40, 11.40, 11.40, 11.40), c(12.1, 12.54, 11.9, 12.3)), side = 1L,
         levels = list(profit_target = 0.10), price = 12.54, reason = 10L),
    # the same level as a short's stop and as its trailing stop
    list(bars = row(c(11.40, 11.40, 11.40, 11.40), c(11.5, 12.54, 11.40, 11.6)), side = -1L,
         levels = list(stop_loss = 0.10), price = 12.54, reason = 2L),
    list(bars = row(c(11.40, 11.40, 11.40, 11.40), c(11.5, 12.54, 11.45, 11.6)), side = -1L,
         levels = list(stop_trailing = 0.10), price = 12.54, reason = 6L),
    # 6.10 x 0.95 = 5.795, a decimal half: away from zero to 5.80
    list(bars = row(c(6.10, 6.10, 6.10, 6.10), c(6.0, 6.1, 5.80, 5.9)), side = 1L,
         levels = list(stop_loss = 0.05), price = 5.80, reason = 3L)
  )
  for (case in cases) {
    r <- do.call(native_trade, c(list(case$bars, 1L, 2L, case$side), case$levels,
                                 list(tick = 0.01)))
    expect_identical(c(r$exit.price, r$exit.reason), c(case$price, case$reason))
  }
  expect_identical(
    simulate_trade(as.data.frame(cases[[1]]$bars), 1, 2, 1, profit_target = 0.10,
                   tick_size = 0.01)$exit.reason, 10L)
  # Each tick as a whole number over a power of ten: 0.3 as 3 / 10 (3 x 0.3 is
  # 0.8999999999999999), 0.25, 1/64, 5; a tick of no such form as k x tick.
  expect_identical(plot_level(0, c(0.9, -0.9), 0.3), c(0.9, -0.9))
  expect_identical(plot_level(0, c(1.3, 1.37), 0.25), c(1.25, 1.25))
  expect_identical(plot_level(0, 1.01, 1 / 64), 65 / 64)
  expect_identical(plot_level(0, c(12, 13), 5), c(10, 15))
  expect_identical(plot_level(0, 1, pi / 10), round(1 / (pi / 10)) * (pi / 10))
})

test_that("cent prices and basis-point distances give the decimal level every time", {
  set.seed(7)
  cents <- sample(1:1e6, 400)
  for (bp in c(sample(-2000:2000, 40), 5, -5, 50, 1000)) {
    # the level in cents, worked in integers: halves away from zero
    want <- floor((cents * (10000 + bp) + 5000) / 10000) / 100
    expect_identical(plot_level(bp / 10000, cents / 100, 0.01), want, label = paste(bp, "bp"))
  }
})

test_that("windows, duration limits and level switches follow the rules", {
  bars <- bars_after_100(c(101, 103, 99, 102), c(102, 104, 101, 103), c(103, 106, 102, 105),
                         c(104, 107, 103, 106))
  # empty windows close at once at the exit bar's close
  r <- native_trade(bars, 3L, 3L, 1L)
  expect_identical(r, list(exit.index = 3L, exit.price = 103, exit.reason = 0L, gain = 0,
                           min.price = 103, max.price = 103, mae = 0, mfe = 0))
  r <- native_trade(bars, 4L, 2L, 1L, stop_loss = 0.5)
  expect_identical(r$exit.index, 2L)
  expect_identical(r$exit.price, 102)
  expect_identical(c(r$min.price, r$max.price, r$exit.reason), c(105, 105, 0))

  # duration 3 closes at the close of bar entry + 3; beyond the window: reason 0
  expect_identical(native_trade(bars, 1L, 5L, 1L, max_duration = 3L)[c(1, 3)],
                   list(exit.index = 4L, exit.reason = 13L))
  expect_identical(native_trade(bars, 1L, 3L, 1L, max_duration = 9L)$exit.reason, 0L)
  expect_identical(native_trade(bars, 1L, 5L, 1L, max_duration = -2L)$exit.reason, 0L)
  # a price exit on the duration bar wins
  expect_identical(native_trade(bars, 1L, 5L, 1L, profit_target = 0.06, max_duration = 3L)$exit.reason, 10L)

  # position 0 is long, integer NA is short
  expect_identical(native_trade(bars, 1L, 5L, 0L, profit_target = 0.05),
                   native_trade(bars, 1L, 5L, 1L, profit_target = 0.05))
  expect_identical(native_trade(bars, 1L, 5L, NA_integer_, stop_loss = 0.05),
                   native_trade(bars, 1L, 5L, -3L, stop_loss = 0.05))
  # signs of the distances are ignored
  expect_identical(native_trade(bars, 1L, 5L, -1L, stop_loss = -0.05, profit_target = -0.02),
                   native_trade(bars, 1L, 5L, -1L, stop_loss = 0.05, profit_target = 0.02))
  # a trailing stop replaces the fixed one
  expect_identical(native_trade(bars, 1L, 5L, -1L, stop_loss = 0.01, stop_trailing = 0.05),
                   native_trade(bars, 1L, 5L, -1L, stop_trailing = 0.05))
  # a NaN (not NA) trailing distance is given: no stop fires, stop_loss is ignored
  r <- native_trade(bars, 1L, 5L, -1L, stop_loss = 0.01, stop_trailing = NaN)
  expect_identical(c(r$exit.index, r$exit.reason), c(5L, 0L))
  # touching is enough
  expect_identical(native_trade(bars, 1L, 5L, 1L, stop_loss = 0.01)$exit.reason, 3L)
  expect_identical(native_trade(bars, 1L, 5L, 1L, profit_target = 0.03)[c(1, 2, 3)],
                   list(exit.index = 2L, exit.price = 103, exit.reason = 10L))
})

test_that("a missing price never erases a running extreme", {
  # lows 95, NaN, 99 keep 95; highs 101, NaN, 103 keep 103
  bars <- bars_after_100(c(99, 101, 95, 100), c(100, NA, NA, 100), c(100, 103, 99, 102))
  r <- native_trade(bars, 1L, 4L, 1L)
  expect_identical(c(r$min.price, r$max.price), c(95, 103))
  r <- native_trade(bars, 1L, 4L, -1L, stop_trailing = 0.5)
  expect_identical(c(r$min.price, r$max.price), c(95, 103))
  # no stop can fire on a missing low, the next bar still can
  bars <- bars_after_100(c(99, 101, NA, 99), c(99, 100, 90, 95))
  r <- native_trade(bars, 1L, 3L, 1L, stop_loss = 0.05)
  expect_identical(c(r$exit.index, r$exit.reason, r$exit.price), c(3, 3, 95))
})

test_that("bad bars, lengths and types are errors that name the argument", {
  bars <- bars_after_100(c(101, 103, 99, 102))
  # the entry point with argument k replaced by the value named `k`
  call <- function(...) {
    a <- list(bars[, 1], bars[, 2], bars[, 3], bars[, 4], 1L, 2L, 1L, NA_real_,
              NA_real_, NA_real_, 0L, 1)
    mods <- list(...)
    for (k in names(mods)) a[[as.integer(k)]] <- mods[[k]]
    do.call(.Call, c(list("vostrel_processTradeInterface"), a, PACKAGE = "vostrel"))
  }
  expect_error(call(`5` = 0L), "`entryBar` is 0, outside the bars 1 to 2")
  expect_error(call(`5` = NA_integer_), "`entryBar` is NA, outside the bars 1 to 2")
  expect_error(call(`6` = 3L), "`exitBar` is 3, outside the bars 1 to 2")
  expect_error(call(`3` = 1), "`low` has 1 elements, but `open` has 2")
  expect_error(call(`4` = c(1, 2, 3)), "`close` has 3 elements")
})

test_that("the native simulation agrees with the plain-R reference on random trades", {
  set.seed(42)
  bars <- make_bars(80, tick = 0.25, na = 0.03)
  pick <- function(p, x) if (runif(1) < p) x else NA_real_
  for (k in 1:250) {
    entry <- sample(1:80, 1)
    exit <- min(80L, entry + sample(-2:25, 1))
    if (exit < 1L) exit <- 1L
    pos <- sample(c(-1L, 0L, 1L, 2L, NA), 1)
    sl <- pick(0.5, sample(c(0.01, 0.02, 0.05, -0.03), 1))
    st <- pick(0.3, sample(c(0.01, 0.03, 0.1, NaN), 1))
    pt <- pick(0.5, sample(c(0.01, 0.04, 0.08), 1))
    md <- sample(c(0L, 0L, 3L, 8L, -1L), 1)
    tick <- sample(c(0, 0.25, 0.01, -0.5, 1), 1)
    got <- native_trade(bars, as.integer(entry), as.integer(exit), pos, sl, st, pt, md, tick)
    want <- ref_process_trade(bars[, 1], bars[, 2], bars[, 3], bars[, 4], entry, exit, pos,
                              sl, st, pt, md, tick)
    expect_identical(got, want, label = sprintf("random trade %d", k))
  }
})

test_that("simulate_trade checks its arguments in R and finds the price columns", {
  bars <- bars_after_100(c(105, 110, 95, 108), c(101, 103, 99, 102))
  df <- as.data.frame(bars[, c(4, 2, 3, 1)])
  names(df) <- c("SPY.Close", "SPY.High", "spy.low", "SPY.Open")
  r <- simulate_trade(df, 1, 3, 1, stop_trailing = 0.1, tick_size = 1)
  expect_identical(r$exit.reason, 7L)
  expect_identical(exit_reason_label(r$exit.reason), "trailing stop, touched by the low")
  # default tick 0: levels unrounded; the stop at 94.5 misses the low of 95,
  # the high lifts it to 99, which the next low touches
  r <- simulate_trade(bars, 1, 3, 1, stop_trailing = 0.1)
  expect_identical(r[1:3], list(exit.index = 3L, exit.price = (1 - 0.1) * 110, exit.reason = 7L))
  expect_identical(simulate_trade(bars, 1, 3, 1, stop_trailing = NaN, stop_loss = 0.05,
                                  tick_size = 1)$exit.reason, 3L)
  if (requireNamespace("xts", quietly = TRUE)) {
    x <- xts::xts(bars, as.Date("2024-01-01") + 0:2)
    expect_identical(simulate_trade(x, 1, 3, 1, stop_loss = 0.05, tick_size = 1),
                     simulate_trade(bars, 1, 3, 1, stop_loss = 0.05, tick_size = 1))
  }
  expect_snapshot({
    show_error(simulate_trade(bars, 0, 3, 1))
    show_error(simulate_trade(bars, 1, 4, 1))
    show_error(simulate_trade(bars, 1, 3, NA))
    show_error(simulate_trade(bars, 1, 3, 1, tick_size = -1))
    show_error(simulate_trade(bars, 1, 3, 1, stop_loss = "5%"))
    show_error(simulate_trade(bars[, 1:3], 1, 3, 1))
  })
})
