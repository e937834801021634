test_that("price columns are found by name or taken in order", {
  m <- cbind(a = 1:3, Close = 4:6, HIGH = 7:9, low = 10:12, Open = 13:15)
  p <- vostrel:::ohlc_prices(m)
  expect_identical(p[c("open", "high", "low", "close")],
                   list(open = as.double(13:15), high = as.double(7:9),
                        low = as.double(10:12), close = as.double(4:6)))
  expect_null(p$index)
  expect_identical(p$n, 3L)
  # prefixes
  colnames(m) <- c("x", "SPY.Close", "SPY.High", "SPY.Low", "SPY.Open")
  expect_identical(vostrel:::ohlc_prices(m)$open, as.double(13:15))
  # not all four names: the first four columns
  colnames(m) <- c("o", "h", "l", "Close", "v")
  expect_identical(vostrel:::ohlc_prices(m)$close, as.double(10:12))
  expect_identical(vostrel:::ohlc_prices(unname(m))$open, as.double(1:3))
  # a data frame, by name
  df <- data.frame(Date = 1:2, open = c(1, 2), high = c(3, 4), low = c(0, 1), close = c(2, 3))
  expect_identical(vostrel:::ohlc_prices(df)$high, c(3, 4))
  # the matrix for the batch: n x 4 double, columns in order
  mm <- vostrel:::ohlc_matrix(vostrel:::ohlc_prices(df))
  expect_identical(mm, cbind(c(1, 2), c(3, 4), c(0, 1), c(2, 3)))
  if (requireNamespace("xts", quietly = TRUE)) {
    x <- xts::xts(df[, -1], as.Date("2024-01-01") + 0:1)
    p <- vostrel:::ohlc_prices(x)
    expect_identical(p$close, c(2, 3))
    expect_equal(p$index, as.Date("2024-01-01") + 0:1, ignore_attr = TRUE)
  }
})

test_that("unusable bar data is rejected naming the argument", {
  f <- function(ohlc) vostrel:::ohlc_prices(ohlc)
  expect_snapshot({
    show_error(f(matrix(1, 2, 3)))
    show_error(f(data.frame(a = 1, b = "x", c = 1, d = 1)))
    show_error(f(data.frame(Open = 1, High = "x", Low = 1, Close = 1)))
    show_error(f(1:8))
    show_error(f(matrix("a", 2, 4)))
    show_error(vostrel:::ohlc_prices(list(1, 2, 3, 4), arg = "bars"))
  })
})

test_that("the batch matrix is passed as it is when it already fits", {
  m <- cbind(Open = c(1, 2), High = c(3, 4), Low = c(0, 1), Close = c(2, 3), Volume = 9)
  expect_identical(vostrel:::ohlc_bars(m)[c("matrix", "n")], list(matrix = m, n = 2L))
  expect_identical(vostrel:::ohlc_bars(unname(m))$matrix, unname(m))
  # other orders and types are rebuilt as open, high, low, close
  rebuilt <- vostrel:::ohlc_bars(m[, c(5, 4, 3, 2, 1)])$matrix
  expect_identical(rebuilt, unname(m[, 1:4]))
  storage.mode(m) <- "integer"
  expect_identical(typeof(vostrel:::ohlc_bars(m)$matrix), "double")
})
