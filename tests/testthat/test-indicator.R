ci <- function(el, xl = el, es = el, xs = el) {
  sig_call("vostrel_constructIndicatorInterface", el, xl, es, xs)
}

bars_true <- function(n, at) { v <- logical(n); v[at] <- TRUE; v }

test_that("the worked example and the same-bar orders", {
  expect_identical(
    ci(bars_true(8, c(2, 5)), bars_true(8, c(4, 5)), bars_true(8, 6), bars_true(8, 8)),
    c(0, 1, 1, 0, 1, -1, -1, 0)
  )
  cases <- list(
    # name = list(enter_long, exit_long, enter_short, exit_short, expected)
    "flat: enter_long wins" = list(TRUE, FALSE, TRUE, FALSE, 1),
    "flat: enter_short" = list(FALSE, FALSE, TRUE, FALSE, -1),
    "flat: exits ignored" = list(FALSE, TRUE, FALSE, TRUE, 0),
    "long: reversal beats exit" = list(c(TRUE, FALSE), c(FALSE, TRUE), c(FALSE, TRUE), c(FALSE, FALSE), c(1, -1)),
    "long: exit and re-entry stay flat" = list(c(TRUE, TRUE, TRUE), c(FALSE, TRUE, FALSE), logical(3), logical(3), c(1, 0, 1)),
    "long: exit_short ignored" = list(c(TRUE, FALSE), logical(2), logical(2), c(FALSE, TRUE), c(1, 1)),
    "short: reversal beats exit" = list(c(FALSE, TRUE), logical(2), c(TRUE, FALSE), c(FALSE, TRUE), c(-1, 1)),
    "short: exit" = list(logical(3), logical(3), c(TRUE, FALSE, FALSE), c(FALSE, FALSE, TRUE), c(-1, -1, 0)),
    "short: exit_long ignored" = list(logical(2), c(FALSE, TRUE), c(TRUE, FALSE), logical(2), c(-1, -1))
  )
  cases <- lapply(cases, setNames, c("enter_long", "exit_long", "enter_short", "exit_short",
                                     "expected"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(ci(cs$enter_long, cs$exit_long, cs$enter_short, cs$exit_short), cs$expected,
                     label = nm)
  }
})

test_that("empty input, no entries, and NA counting as true", {
  expect_identical(ci(logical(0)), numeric(0))
  expect_identical(ci(logical(5)), numeric(5))
  f <- logical(3)
  expect_identical(ci(c(NA, FALSE, FALSE), f, f, f), c(1, 1, 1))
  expect_identical(ci(c(TRUE, FALSE, FALSE), c(FALSE, NA, FALSE), f, f), c(1, 0, 0))
  # Numbers are coerced: nonzero is true, NaN is NA and so true.
  expect_identical(ci(c(0, 2, 0), c(0, 0, NaN), c(0L, 0L, 0L), c(0, 0, 0)), c(0, 1, 0))
})

test_that("the native pass matches the plain-R state machine on random conditions", {
  set.seed(7)
  draw <- function(n) sample(c(TRUE, FALSE, NA), n, replace = TRUE, prob = c(0.2, 0.75, 0.05))
  for (rep in 1:40) {
    n <- sample(0:50, 1)
    el <- draw(n); xl <- draw(n); es <- draw(n); xs <- draw(n)
    expect_identical(ci(el, xl, es, xs), sig_construct(el, xl, es, xs),
                     label = sprintf("case %d (n = %d)", rep, n))
  }
})

test_that("short conditions are length errors that name the argument", {
  f <- logical(4)
  for (arg in c("exitLong", "enterShort", "exitShort")) {
    args <- list(f, f, f, f)
    args[[match(arg, c("enterLong", "exitLong", "enterShort", "exitShort"))]] <- logical(2)
    err <- expect_error(do.call(ci, args), class = "std::invalid_argument")
    expect_identical(conditionMessage(err),
                     sprintf("`%s` has 2 elements, fewer than the 4 of `enterLong`", arg))
  }
  # Longer conditions are read only as far as enterLong goes.
  expect_identical(ci(logical(2), logical(5), c(FALSE, TRUE, TRUE), logical(2)), c(0, -1))
})

test_that("build_indicator() treats NA as FALSE unless told otherwise", {
  el <- c(NA, TRUE, FALSE, FALSE)
  xl <- c(FALSE, FALSE, NA, TRUE)
  expect_identical(build_indicator(el, xl), c(0, 1, 1, 0))
  expect_identical(build_indicator(el, xl, na_as = TRUE), c(1, 1, 0, 0))
  # Warm-up NA from an indicator must not open a position.
  x <- c(10, 11, 12, 11, 10)
  ma <- c(NA, NA, 11, 11.33, 11)
  expect_identical(build_indicator(x > ma, x < ma), c(0, 0, 1, 0, 0))
})

test_that("build_indicator() recycles single values and keeps the shape", {
  el <- c(TRUE, FALSE, FALSE)
  expect_identical(build_indicator(el), c(1, 1, 1))
  expect_identical(build_indicator(el, TRUE), c(1, 0, 0))
  expect_identical(build_indicator(TRUE, enter_short = TRUE), 1)
  expect_identical(build_indicator(logical(0)), numeric(0))
  expect_identical(build_indicator(c(0, 1, 0), c(0, 0, 1)), c(0, 1, 0))
  expect_identical(build_indicator(c(x = TRUE, y = FALSE)), c(x = 1, y = 1))
  skip_if_not_installed("xts")
  idx <- as.Date("2024-01-01") + 0:2
  xx <- xts::xts(el, idx)
  res <- build_indicator(xx, exit_long = xts::xts(c(FALSE, TRUE, FALSE), idx))
  expect_s3_class(res, "xts")
  expect_identical(zoo::index(res), zoo::index(xx))
  expect_identical(as.vector(zoo::coredata(res)), c(1, 0, 0))
})

test_that("build_indicator() checks its arguments", {
  el <- logical(3)
  expect_error(build_indicator(el, c(TRUE, FALSE)),
               "`exit_long` must be TRUE, FALSE or a logical series with one value per bar of `enter_long` \\(3\\)",
               class = "vostrel_error_argument")
  expect_error(build_indicator(el, enter_short = logical(4)), "`enter_short`",
               class = "vostrel_error_argument")
  expect_error(build_indicator(el, exit_short = NULL), "`exit_short`",
               class = "vostrel_error_argument")
  expect_error(build_indicator("TRUE"), "`enter_long` must be a logical series",
               class = "vostrel_error_argument")
  expect_error(build_indicator(el, list(TRUE)), "`exit_long`", class = "vostrel_error_argument")
  expect_error(build_indicator(el, na_as = NA), "`na_as` must be TRUE or FALSE",
               class = "vostrel_error_argument")
  err <- expect_error(build_indicator(el, 1:2))
  expect_identical(conditionCall(err)[[1]], as.name("build_indicator"))
})
