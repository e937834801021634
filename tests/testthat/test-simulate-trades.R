batch <- function(ohlc, entries, exits, positions, stop_loss = NA_real_,
                  stop_trailing = NA_real_, profit_target = NA_real_, max_duration = 0L,
                  tick = 1) {
  m <- length(entries)
  fill <- function(x) if (length(x) == 1L && m != 1L) rep(x, m) else x
  .Call("vostrel_processTradesInterface", ohlc, entries, exits, positions, fill(stop_loss),
        fill(stop_trailing), fill(profit_target), fill(max_duration), tick, PACKAGE = "vostrel")
}

column_types <- c(Entry = "integer", Exit = "integer", Position = "integer",
                  StopLoss = "double", StopTrailing = "double", ProfitTarget = "double",
                  ExitPrice = "double", Gain = "double", MinPrice = "double",
                  MaxPrice = "double", MAE = "double", MFE = "double", Reason = "integer")

test_that("an empty trade list gives a data frame of thirteen typed columns", {
  df <- batch(matrix(1, 3, 4), integer(), integer(), integer(), numeric(), numeric(),
              numeric(), integer())
  expect_s3_class(df, "data.frame")
  expect_identical(nrow(df), 0L)
  expect_identical(vapply(df, typeof, ""), column_types)
})

test_that("rows hold the inputs and the simulated exit", {
  bars <- bars_after_100(c(105, 110, 95, 108), c(101, 103, 99, 102), c(100, 104, 98, 103))
  df <- batch(bars, c(1L, 1L, 2L), c(4L, 4L, 4L), c(1L, 1L, -1L),
              stop_loss = c(0.05, 0.02, NA), stop_trailing = NA_real_,
              profit_target = c(NA, NA, 0.5))
  expect_identical(vapply(df, typeof, ""), column_types)
  expect_identical(attr(df, "row.names"), 1:3)
  # the same entry with two stops: two independent rows; the stop at 98 is
  # touched on bar 2, the one at 95 too, both by the low
  expect_identical(df$Exit, c(2L, 2L, 4L))
  expect_identical(df$ExitPrice, c(95, 98, 103))
  expect_identical(df$Reason, c(3L, 3L, 0L))
  expect_identical(df$StopLoss, c(0.05, 0.02, NA))
  expect_identical(df$ProfitTarget, c(NA, NA, 0.5))
  expect_identical(df$Gain[3], 1 - 103 / 108)
  # only the first four columns are read
  expect_identical(batch(cbind(bars, 1e6, -1), 1L, 4L, 1L, 0.05), batch(bars, 1L, 4L, 1L, 0.05))
  # an integer matrix is coerced and gives the same rows
  storage.mode(bars) <- "integer"
  expect_identical(batch(bars, 1L, 4L, 1L, 0.05), batch(bars + 0, 1L, 4L, 1L, 0.05))
})

test_that("each row equals the single-trade entry point on random trades", {
  set.seed(7)
  bars <- make_bars(120, tick = 0.25, na = 0.02)
  m <- 200
  entries <- sample(1:120, m, replace = TRUE)
  exits <- pmax(1L, pmin(120L, entries + sample(-3:30, m, replace = TRUE)))
  positions <- sample(c(-1L, 1L, 0L, 2L, NA), m, replace = TRUE)
  sl <- ifelse(runif(m) < 0.5, sample(c(0.01, 0.03), m, TRUE), NA)
  st <- ifelse(runif(m) < 0.4, sample(c(0.02, 0.05, NaN), m, TRUE), NA)
  pt <- ifelse(runif(m) < 0.5, sample(c(0.02, 0.06), m, TRUE), NA)
  md <- sample(c(0L, 4L, 10L), m, replace = TRUE)
  df <- batch(bars, entries, exits, positions, sl, st, pt, md, tick = 0.25)
  single <- lapply(seq_len(m), function(t) {
    native_trade(bars, entries[t], exits[t], positions[t], sl[t], st[t], pt[t], md[t], 0.25)
  })
  pick <- function(name, type) vapply(single, function(r) r[[name]], type)
  expect_identical(df$Entry, entries)
  expect_identical(df$Position, positions)
  expect_identical(df$Exit, pick("exit.index", 1L))
  expect_identical(df$ExitPrice, pick("exit.price", 1))
  expect_identical(df$Gain, pick("gain", 1))
  expect_identical(df$MinPrice, pick("min.price", 1))
  expect_identical(df$MaxPrice, pick("max.price", 1))
  expect_identical(df$MAE, pick("mae", 1))
  expect_identical(df$MFE, pick("mfe", 1))
  expect_identical(df$Reason, pick("exit.reason", 1L))
  expect_true(all(c(0L, 3L, 10L, 13L) %in% df$Reason))
})

test_that("bad bars and lengths are errors that name argument, trade and value", {
  bars <- make_bars(5, tick = 0.25)
  expect_error(batch(bars[, 1:3], 1L, 2L, 1L), "`ohlc` has 3 columns")
  expect_error(batch(bars, c(1L, 2L), c(3L, 6L), c(1L, 1L), c(NA, NA), c(NA, NA), c(NA, NA),
                     c(0L, 0L)), "`exits[2]` is 6, outside the bars 1 to 5", fixed = TRUE)
  expect_error(batch(bars, c(1L, NA), c(3L, 4L), c(1L, 1L), c(NA, NA), c(NA, NA), c(NA, NA),
                     c(0L, 0L)), "`entries[2]` is NA, outside the bars 1 to 5", fixed = TRUE)
  expect_error(batch(bars, c(1L, 2L), c(3L, 4L), 1L, c(NA, NA), c(NA, NA), c(NA, NA), c(0L, 0L)),
               "`positions` has 1 elements, fewer than the 2 of `entries`", fixed = TRUE)
  expect_error(.Call("vostrel_processTradesInterface", bars, c(1L, 2L), c(3L, 4L), c(1L, 1L),
                     c(NA, NA), c(NA, NA), c(NA, NA), 0L, 1, PACKAGE = "vostrel"),
               "`maxDuration` has 1 elements", fixed = TRUE)
  # an exit before the entry is allowed: it closes at once on the exit bar
  df <- batch(bars, 4L, 2L, 1L)
  expect_identical(c(df$Exit, df$Reason), c(2L, 0L))
  # longer per-trade vectors: the first m elements are used
  expect_identical(batch(bars, 1L, 4L, 1L, c(0.01, 0.5)), batch(bars, 1L, 4L, 1L, 0.01))
})

test_that("simulate_trades takes trade lists and per-trade levels and checks them in R", {
  bars <- bars_after_100(c(105, 110, 95, 108), c(101, 103, 99, 102), c(100, 104, 98, 103))
  trades <- data.frame(Entry = c(1, 1), Exit = c(4, 4), Position = c(1, -1))
  df <- simulate_trades(bars, trades, stop_loss = c(0.05, NA), profit_target = c(0.2, 0.5),
                        max_duration = c(0, 2), tick_size = 1)
  expect_identical(df, batch(bars, c(1L, 1L), c(4L, 4L), c(1L, -1L), c(0.05, NA), NA_real_,
                             c(0.2, 0.5), c(0L, 2L), 1))
  expect_identical(df$Reason, c(3L, 13L))
  # prefixed names in another order, and xts
  named <- bars[, 4:1]
  colnames(named) <- c("X.CLOSE", "x.low", "X.High", "X.Open")
  expect_identical(simulate_trades(named, trades, stop_loss = 0.05, tick_size = 1),
                   simulate_trades(bars, trades, stop_loss = 0.05, tick_size = 1))
  if (requireNamespace("xts", quietly = TRUE)) {
    x <- xts::xts(bars, as.Date("2024-01-01") + 0:3)
    expect_identical(simulate_trades(x, trades), simulate_trades(bars, trades))
  }
  # from an indicator
  tr <- trades_from_indicator(c(1, 1, -1, -1))
  expect_identical(simulate_trades(bars, tr)$Exit, c(3L, 4L))
  expect_snapshot({
    show_error(simulate_trades(bars, data.frame(Entry = 1, Exit = 4, Position = NA)))
    show_error(simulate_trades(bars, data.frame(Entry = c(1, 0), Exit = 4, Position = 1)))
    show_error(simulate_trades(bars, data.frame(Entry = 1, Exit = 5, Position = 1)))
    show_error(simulate_trades(bars, data.frame(Entry = 1, Position = 1)))
    show_error(simulate_trades(bars, trades, stop_loss = c(0.1, 0.2, 0.3)))
    show_error(simulate_trades(bars, trades, max_duration = 1.5))
    show_error(simulate_trades(bars, trades, tick_size = -0.01))
    show_error(simulate_trades(bars[, 1:2], trades))
  })
})
