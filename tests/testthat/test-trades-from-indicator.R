native_trades <- function(x) {
  .Call("vostrel_tradesFromIndicatorInterface", x, PACKAGE = "vostrel")
}
trade_list <- function(entry, exit, position) {
  list(Entry = as.integer(entry), Exit = as.integer(exit), Position = as.integer(position))
}

test_that("runs of equal nonzero values become trades", {
  cases <- list(
    list(numeric(0), trade_list(integer(), integer(), integer())),
    list(1, trade_list(integer(), integer(), integer())),
    list(c(1, 1, 1), trade_list(1, 3, 1)),
    list(c(0, 1, 1, 0, 0), trade_list(2, 4, 1)),
    list(c(1, 1, -1, -1, 0), trade_list(c(1, 3), c(3, 5), c(1, -1))),
    list(c(NA, NA, 1, 1, 1), trade_list(3, 5, 1)),
    list(c(NA, NA, NA, 1), trade_list(integer(), integer(), integer())),
    list(c(0, 0, 0, 1), trade_list(integer(), integer(), integer())),
    list(c(1.9, 1.2, 1.2), trade_list(c(1, 2), c(2, 3), c(1, 1))),
    list(c(0.5, 0.5, 0, 0), trade_list(1, 3, 0)),
    list(c(1, NA, 1, 1), trade_list(1:3, 2:4, c(1, NA, 1))),
    list(c(1, NA, NA, 1, 1), trade_list(1:4, 2:5, c(1, NA, NA, 1))),
    # a NaN that is not R's NA is not skipped at the start
    list(c(NaN, 1, 1), trade_list(c(1, 2), c(2, 3), c(NA, 1))),
    # beyond the integer range, and negative truncation
    list(c(3e9, 3e9, -2.7, -2.7), trade_list(c(1, 3), c(3, 4), c(NA, -2)))
  )
  cases <- lapply(cases, setNames, c("indicator", "trades"))
  for (case in cases) {
    label <- paste(format(case$indicator), collapse = ", ")
    expect_identical(native_trades(case$indicator), case$trades, label = label)
    expect_identical(ref_trades_from_indicator(case$indicator), case$trades, label = label)
  }
})

test_that("integer and logical indicators are converted", {
  expect_identical(native_trades(c(0L, 1L, 1L, -1L)), native_trades(c(0, 1, 1, -1)))
  expect_identical(native_trades(c(FALSE, TRUE, TRUE, FALSE)), trade_list(2, 4, 1))
})

test_that("random indicators agree with the plain-R reference", {
  set.seed(3)
  for (k in 1:40) {
    x <- sample(c(-1, 0, 1, 2.5, NA, NaN), sample(0:30, 1), replace = TRUE,
                prob = c(3, 3, 3, 1, 1, 1))
    expect_identical(native_trades(x), ref_trades_from_indicator(x), label = format(x))
  }
})

test_that("trades_from_indicator returns a data frame and takes series", {
  ind <- c(0, 1, 1, -1, -1, 0, 0)
  df <- trades_from_indicator(ind)
  expect_identical(df, data.frame(Entry = c(2L, 4L), Exit = c(4L, 6L), Position = c(1L, -1L)))
  expect_identical(trades_from_indicator(matrix(ind)), df)
  if (requireNamespace("zoo", quietly = TRUE)) {
    expect_identical(trades_from_indicator(zoo::zoo(ind, 1:7)), df)
  }
  empty <- trades_from_indicator(numeric(0))
  expect_identical(nrow(empty), 0L)
  expect_named(empty, c("Entry", "Exit", "Position"))
  keep <- ind + 0
  trades_from_indicator(ind)
  expect_identical(ind, keep)
  expect_snapshot({
    show_error(trades_from_indicator(letters))
    show_error(trades_from_indicator(matrix(1, 3, 2)))
  })
})
