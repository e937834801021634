test_that("the Laguerre filter matches its worked values", {
  expect_equal(call_native("vostrel_laguerreFilterInterface", 1:6, 0),
               c(0, 1 / 3, 7 / 6, 7 / 3, 3.5, 4.5))
  # gamma 0: a constant series is that constant from the fifth value on.
  expect_equal(call_native("vostrel_laguerreFilterInterface", rep(7, 8), 0)[5:8], rep(7, 4))
  expect_identical(call_native("vostrel_laguerreFilterInterface", rnorm(10), 1), rep(0, 10))
  # The first value never counts.
  expect_identical(call_native("vostrel_laguerreFilterInterface", c(99, 1:5), 0.3),
                   call_native("vostrel_laguerreFilterInterface", c(-5, 1:5), 0.3))
})

test_that("the Laguerre RSI matches its worked values", {
  rsi <- function(x, g = 0) call_native("vostrel_laguerreRSIInterface", x, g)
  expect_equal(rsi(1:6), c(0, 1, 1, 1, 1, 1))
  expect_equal(rsi(6:1), c(0, 1, 5 / 6, 5 / 7, 0, 0))
  expect_equal(rsi(rep(10, 8)), c(0, 1, 1, 1, 0, 0, 0, 0))
  expect_equal(rsi(rep(10, 8), 0.5), c(0, 1, 1, 0.9375, 1, 1, 1, 1))
  expect_identical(rsi(c(1L, 5L, 2L, 8L, 3L)), rsi(c(1, 5, 2, 8, 3)))
})

test_that("missing input propagates: NaN in the filter, NA in the RSI", {
  x <- c(1, 2, NA, 4, 5, 6)
  f <- call_native("vostrel_laguerreFilterInterface", x, 0)
  expect_true(all(is.finite(f[1:2])))
  expect_true(all(is.na(f[3:6])))
  r <- call_native("vostrel_laguerreRSIInterface", x, 0)
  expect_identical(r, c(0, 1, NA, NA, NA, NA))
  # NaN inputs too, and a flat stretch still reads 0, not NA.
  expect_identical(call_native("vostrel_laguerreRSIInterface", c(1, NaN, 1), 0), c(0, NA, NA))
})

test_that("short series run the start of the recursion on the bars they have", {
  for (n in 0:5) {
    x <- seq_len(n) * 1.5
    expect_identical(call_native("vostrel_laguerreFilterInterface", x, 0.4),
                     ref_laguerre_filter(x, 0.4), info = n)
    expect_identical(call_native("vostrel_laguerreRSIInterface", x, 0.4),
                     ref_laguerre_rsi(x, 0.4), info = n)
  }
})

test_that("filter and RSI give the bits of the four-array recursion", {
  set.seed(7)
  for (i in 1:30) {
    x <- random_series(sample(4:80, 1), p_na = 0.02)
    g <- sample(c(0, 1, runif(3)), 1)
    expect_identical(call_native("vostrel_laguerreFilterInterface", x, g),
                     ref_laguerre_filter(x, g))
    expect_identical(call_native("vostrel_laguerreRSIInterface", x, g),
                     ref_laguerre_rsi(x, g))
  }
})

test_that("laguerre_filter() and laguerre_rsi() check gamma and keep the input's shape", {
  x <- c(a = 1, b = 2, c = 3, d = 4, e = 5)
  expect_identical(names(laguerre_rsi(x)), names(x))
  expect_identical(unname(laguerre_filter(x, 0.8)),
                   call_native("vostrel_laguerreFilterInterface", unname(x), 0.8))
  expect_snapshot({
    show_error(laguerre_filter(1:10, gamma = 1.5))
    show_error(laguerre_rsi(1:10, gamma = NA))
    show_error(laguerre_rsi(1:10, gamma = c(0.1, 0.2)))
    show_error(laguerre_filter(factor(1:3)))
  })
  skip_if_not_installed("xts")
  p <- xts::xts(cumsum(1:20), as.Date("2024-01-01") + 0:19)
  out <- laguerre_rsi(p)
  expect_s3_class(out, "xts")
  expect_identical(zoo::index(out), zoo::index(p))
})
