native_returns <- function(prices, entries, exits, positions, exit_prices, absolute) {
  .Call("vostrel_calculateReturnsInterface", prices, entries, exits, positions, exit_prices,
        absolute, PACKAGE = "vostrel")
}

test_that("returns follow the worked examples", {
  p <- c(10, 11, 12, 13)
  expect_identical(native_returns(p, 1L, 4L, 1L, 12.5, TRUE), c(0, 1, 1, 0.5))
  expect_identical(native_returns(p, 1L, 4L, 1L, 12.5, FALSE),
                   c(0, 11 / 10 - 1, 12 / 11 - 1, 12.5 / 12 - 1))
  expect_identical(native_returns(p, 1L, 4L, -1L, 12.5, TRUE), -c(0, 1, 1, 0.5))
  expect_identical(native_returns(p, 1L, 4L, 2L, 12.5, TRUE), c(0, 2, 2, 1))
  # exit right after the entry, or not after it: only the exit bar
  expect_identical(native_returns(p, 2L, 3L, 1L, 14, TRUE), c(0, 0, 3, 0))
  expect_identical(native_returns(p, 4L, 3L, 1L, 14, TRUE), c(0, 0, 3, 0))
  # a reversal: the shared bar carries the first trade's close
  expect_identical(native_returns(10:14, c(1L, 3L), c(3L, 5L), c(1L, -1L), c(12, 14), TRUE),
                   c(0, 1, 1, -1, -1))
  # assignment, not accumulation: the later trade decides a shared bar
  expect_identical(native_returns(p, c(1L, 2L), c(4L, 3L), c(1L, 1L), c(13, 20), TRUE),
                   c(0, 1, 9, 1))
  # empty lists; bars outside trades stay 0
  expect_identical(native_returns(p, integer(), integer(), integer(), numeric(), FALSE), numeric(4))
  expect_identical(native_returns(numeric(), integer(), integer(), integer(), numeric(), FALSE),
                   numeric(0))
  expect_identical(native_returns(c(1, 2, 3, 4, 5, 6), 2L, 4L, 1L, 5, TRUE), c(0, 0, 1, 2, 0, 0))
  # NA prices give NaN-ish bars, no check
  expect_true(is.na(native_returns(c(10, NA, 12), 1L, 3L, 1L, 12, TRUE)[2]))
})

test_that("bounds and lengths are errors that name argument, trade and value", {
  p <- c(10, 11, 12, 13)
  expect_error(native_returns(p, 1L, 1L, 1L, 12, TRUE), "`exits[1]` is 1, outside the bars 2 to 4",
               fixed = TRUE)
  expect_error(native_returns(p, c(1L, 1L), c(2L, 5L), c(1L, 1L), c(1, 1), TRUE),
               "`exits[2]` is 5", fixed = TRUE)
  expect_error(native_returns(p, c(1L, 0L), c(2L, 3L), c(1L, 1L), c(1, 1), TRUE),
               "`entries[2]` is 0, outside the bars 1 to 4", fixed = TRUE)
  expect_error(native_returns(p, NA_integer_, 3L, 1L, 1, TRUE), "`entries[1]` is NA", fixed = TRUE)
  expect_error(native_returns(p, 1:2, c(3L, 4L), 1L, c(1, 1), TRUE),
               "`positions` has 1 elements, fewer than the 2 of `entries`", fixed = TRUE)
  expect_error(native_returns(p, 1:2, 3L, 1:2, c(1, 1), TRUE), "`exits` has 1", fixed = TRUE)
  expect_error(native_returns(p, 1:2, 3:4, 1:2, 1, TRUE), "`exitPrices` has 1", fixed = TRUE)
})

test_that("random trade lists agree with the plain-R reference", {
  set.seed(11)
  for (k in 1:30) {
    n <- sample(2:40, 1)
    p <- round(runif(n, 5, 15), 2)
    p[sample(n, 1)] <- if (runif(1) < 0.3) NA else p[1]
    m <- sample(0:8, 1)
    entries <- sample(1:n, m, replace = TRUE)
    exits <- 1L + sample.int(n - 1L, m, replace = TRUE)
    positions <- sample(c(-1L, 1L, 2L, 0L), m, replace = TRUE)
    xp <- round(runif(m, 5, 15), 2)
    abs <- runif(1) < 0.5
    expect_identical(native_returns(p, entries, exits, positions, xp, abs),
                     ref_calculate_returns(p, entries, exits, positions, xp, abs))
  }
})

test_that("trade_returns values simulated trades on the close and keeps the shape", {
  bars <- bars_after_100(c(105, 110, 95, 108), c(101, 103, 99, 102), c(100, 104, 98, 103))
  trades <- simulate_trades(bars, data.frame(Entry = c(1, 2), Exit = c(3, 4), Position = c(1, -1)),
                            stop_loss = 0.05, tick_size = 1)
  want <- native_returns(bars[, 4], trades$Entry, trades$Exit, trades$Position,
                         trades$ExitPrice, FALSE)
  expect_identical(trade_returns(bars, trades), want)
  expect_identical(trade_returns(bars[, "Close"], trades, relative = FALSE),
                   native_returns(bars[, 4], trades$Entry, trades$Exit, trades$Position,
                                  trades$ExitPrice, TRUE))
  named <- setNames(bars[, 4], letters[1:4])
  expect_named(trade_returns(named, trades), letters[1:4])
  df <- as.data.frame(bars, row.names = letters[1:4])
  expect_identical(trade_returns(df, trades), setNames(want, letters[1:4]))
  if (requireNamespace("xts", quietly = TRUE)) {
    x <- xts::xts(bars, as.Date("2024-01-01") + 0:3)
    r <- trade_returns(x, trades)
    expect_s3_class(r, "xts")
    expect_identical(colnames(r), "Return")
    expect_identical(zoo::index(r), zoo::index(x))
    expect_identical(as.vector(zoo::coredata(r)), want)
    r1 <- trade_returns(x[, 4], trades)
    expect_identical(as.vector(zoo::coredata(r1)), want)
  }
  expect_snapshot({
    show_error(trade_returns(bars, trades[, c("Entry", "Exit", "Position")]))
    show_error(trade_returns(bars, transform(trades, Exit = c(1L, 4L))))
    show_error(trade_returns(bars, transform(trades, Position = c(1L, NA))))
    show_error(trade_returns(bars, trades, relative = NA))
    show_error(trade_returns(letters, trades))
  })
})
