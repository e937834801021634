# The frame every entry point shares: scalar conversions, error translation
# and results. Exercised through the series entry points, whose algorithms
# are simple enough not to get in the way.

cpp_classes <- function(first) c(first, "C++Error", "error", "condition")

test_that("scalar arguments must be single values", {
  for (bad in list(c(1, 2), NULL, numeric(0), logical(0))) {
    err <- expect_error(call_native("vostrel_locfInterface", c(1, NA), bad),
                        class = "Rcpp::not_compatible")
    expect_equal(class(err), cpp_classes("Rcpp::not_compatible"))
    expect_match(conditionMessage(err), "expecting a single value", ignore.case = TRUE)
  }
})

test_that("scalar arguments of the wrong type are not coerced from text", {
  err <- expect_error(call_native("vostrel_laguerreFilterInterface", 1:5, "1"))
  expect_equal(class(err), cpp_classes("Rcpp::not_compatible"))
  expect_match(conditionMessage(err), "not compatible with requested type", ignore.case = TRUE)
  for (bad in list(list(1), sum, quote(x))) {
    expect_error(call_native("vostrel_laguerreFilterInterface", 1:5, bad),
                 "not compatible with requested type", ignore.case = TRUE)
  }
})

test_that("scalars are coerced the way R coerces them", {
  # A double scalar given as TRUE is 1: with gamma 1 every stage stays 0.
  expect_equal(call_native("vostrel_laguerreFilterInterface", 1:6, TRUE), rep(0, 6))
  # An integer NA as the marker selects NA mode.
  expect_equal(call_native("vostrel_locfInterface", c(1, NA), NA_integer_), c(1, 1))
  # Logical scalars: NA, 2.5 and NaN are true, 0 and FALSE false. A move
  # from 10 to 10.6 exceeds the threshold 0.5 only as a price difference.
  rel <- function(flag) {
    call_native("vostrel_zigZagInterface", c(10, 10.6), c(0.5, 0.5), flag)$indicator
  }
  for (flag in list(NA, 2.5, NaN, TRUE, -1L)) expect_equal(rel(flag), c(0L, 0L))
  for (flag in list(0, FALSE, 0L)) expect_equal(rel(flag), c(0L, 1L))
})

test_that("integer scalars truncate toward zero and NA arrives as the smallest integer", {
  run <- c(1, 1, 1, 1, 1, 0)
  cap <- function(max_long) {
    call_native("vostrel_capTradeDurationInterface", run, -1, -1, -1, max_long, FALSE)
  }
  expect_equal(cap(2.9), c(1, 1, 0, 0, 0, 0))
  expect_equal(cap(2L), c(1, 1, 0, 0, 0, 0))
  expect_equal(cap(-2.9), run)
  # NA is the most negative integer: a negative limit, so no cap.
  expect_equal(cap(NA_integer_), run)
})

test_that("with several bad scalars the one furthest to the right is reported", {
  p <- c(10, 11, 12)
  err <- expect_error(call_native("vostrel_processTradeInterface", p, p, p, p,
                                  1L, 3L, 1L, "a", NA, NA, 0L, c(1, 2)))
  expect_match(conditionMessage(err), "single value", ignore.case = TRUE)
  err <- expect_error(call_native("vostrel_processTradeInterface", p, p, p, p,
                                  c(1L, 2L), 3L, 1L, "a", NA, NA, 0L, 1))
  expect_match(conditionMessage(err), "not compatible", ignore.case = TRUE)
})

test_that("vector arguments of other atomic types are coerced, others rejected", {
  expect_identical(call_native("vostrel_locfInterface", c(1L, NA, 3L), NA), c(1, 1, 3))
  expect_identical(call_native("vostrel_locfInterface", c(TRUE, NA), NA), c(1, 1))
  expect_identical(call_native("vostrel_locfInterface", as.raw(c(1, 0, 2)), 0), c(1, 1, 2))
  expect_identical(suppressWarnings(call_native("vostrel_locfInterface", complex(real = c(1, 0), imaginary = 1), 0)),
                   c(1, 1))
  expect_identical(call_native("vostrel_locfInterface", numeric(0), NA), numeric(0))
  for (bad in list("1", list(1), NULL, sum)) {
    err <- expect_error(call_native("vostrel_locfInterface", bad, NA))
    expect_equal(class(err), cpp_classes("Rcpp::not_compatible"))
    expect_match(conditionMessage(err), "not compatible with requested type", ignore.case = TRUE)
  }
})

test_that("results carry no attributes and arguments are left alone", {
  x <- c(a = 1, b = NA, c = 3)
  before <- x
  out <- call_native("vostrel_locfInterface", x, NA)
  expect_identical(out, c(1, 1, 3))
  expect_identical(x, before)
  m <- matrix(c(1, NA, 3, NA), 2)
  expect_identical(call_native("vostrel_laguerreFilterInterface", m, 0),
                   ref_laguerre_filter(c(1, NA, 3, NA), 0))
  expect_identical(m, matrix(c(1, NA, 3, NA), 2))
})

test_that("a failed call leaves the random-number state as it was", {
  set.seed(42)
  expected <- runif(3)
  set.seed(42)
  try(call_native("vostrel_locfInterface", "x", NA), silent = TRUE)
  try(call_native("vostrel_locfInterface", 1, 1:2), silent = TRUE)
  call_native("vostrel_locfInterface", c(1, NA), NA)
  expect_identical(runif(3), expected)
})

test_that("the library's own errors arrive with their C++ class", {
  err <- expect_error(call_native("vostrel_indicatorFromTrendlineInterface", c(1, 2, 3), 1))
  expect_equal(class(err)[2:4], c("C++Error", "error", "condition"))
  expect_match(class(err)[1], "^std::")
  expect_match(conditionMessage(err), "`distances`")
})

test_that("an R error raised inside a scalar coercion reaches R as that error", {
  # With warn = 2 R's coercion warning becomes an R error in the middle of
  # the conversion; the frame must unwind and leave the scope balanced.
  set.seed(3)
  expected <- runif(2)
  set.seed(3)
  old <- options(warn = 2)
  on.exit(options(old))
  err <- expect_error(call_native("vostrel_capTradeDurationInterface", c(1, 1), -1L, -1L,
                                  -1L, 1e10, FALSE))
  expect_match(conditionMessage(err), "converted from warning")
  options(old)
  expect_identical(runif(2), expected)
  expect_warning(out <- call_native("vostrel_capTradeDurationInterface", c(1, 1), -1L, -1L,
                                    -1L, 1e10, FALSE), "integer range")
  expect_identical(out, c(1, 1))   # 1e10 is NA, the smallest integer: no cap
})
