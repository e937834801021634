cap <- function(x, min_short = -1L, min_long = -1L, max_short = -1L, max_long = -1L,
                discard = FALSE) {
  sig_call("vostrel_capTradeDurationInterface", x, min_short, min_long, max_short, max_long,
           discard)
}

test_that("the edge-case table holds", {
  cases <- list(
    list(c(0, 1, 1, 1, 1, 0, -1, -1, -1), list(max_long = 2), c(0, 1, 1, 0, 0, 0, -1, -1, -1)),
    list(c(0, 1, 1, 1, 1, 0, -1, -1, -1), list(max_short = 1), c(0, 1, 1, 1, 1, 0, -1, 0, 0)),
    list(c(1, 1, 0, -1), list(max_long = 0), c(0, 0, 0, -1)),
    list(c(1, 1, 1, -1, -1, -1), list(max_long = 2, max_short = 2), c(1, 1, 0, -1, -1, 0)),
    list(c(1, -1, -1, -1, -1, 0), list(min_long = 3), c(1, 1, 1, -1, -1, 0)),
    list(c(1, -1, -1, -1, -1, 0), list(min_long = 3, discard = TRUE), c(1, 1, 1, 0, 0, 0)),
    list(c(1, 0, 0, 0, 1, 1), list(min_long = 3), c(1, 1, 1, 0, 1, 1)),
    list(c(1, -1, 1, 1, 1, 1, 0), list(min_long = 3, discard = TRUE), c(1, 1, 1, 0, 0, 0, 0)),
    list(c(1, -1, 1, 1, 1, 1, 0), list(min_long = 3), c(1, 1, 1, 1, 1, 1, 0)),
    list(c(1, 1, 1, 1, 1, 1, 0), list(min_long = 3, max_long = 4), c(1, 1, 1, 1, 0, 0, 0)),
    list(c(1, 0, 1, 1, 1, 1, 0), list(min_long = 3, max_long = 2), c(1, 1, 1, 0, 0, 0, 0)),
    list(c(0.5, -3, 2), list(min_long = 2), c(0.5, 1, 2)),
    list(c(NA, NA, 1, 1, 1, 1), list(max_long = 2), c(NA, NA, 1, 1, 0, 0)),
    list(c(1, 1, NA, NA, NA, 1, 1), list(max_long = 1), c(1, 0, NA, 0, 0, 1, 0)),
    # Short side mirrors the long one.
    list(c(-1, 1, 1, 1, 0), list(min_short = 2, discard = TRUE), c(-1, -1, 0, 0, 0)),
    # A hold window running off the end of the series.
    list(c(0, 0, -1), list(min_short = 5), c(0, 0, -1)),
    # Sizes are kept: 2 and 0.5 are one long run; only cleared bars change.
    list(c(2, 0.5, 3, -2), list(max_long = 2), c(2, 0.5, 0, -2))
  )
  cases <- lapply(cases, setNames, c("indicator", "limits", "expected"))
  for (cs in cases) {
    got <- do.call(cap, c(list(cs$indicator), cs$limits))
    expect_identical(got, cs$expected, label = paste(deparse(cs$indicator), deparse(cs$limits)))
  }
})

test_that("all limits negative leaves the indicator as it is", {
  x <- c(NaN, 0.5, NA, -2, 0, 1e300, -0)
  expect_identical(cap(x), x)
  expect_identical(cap(numeric(0), 1L, 1L, 1L, 1L), numeric(0))
  expect_identical(cap(rep(NA_real_, 3), 1L, 1L, 0L, 0L), rep(NA_real_, 3))
})

test_that("a sign-0 run at the start of the series uses no limits", {
  # A NaN that is not R's NA is not skipped as a leading missing value; it
  # starts a run of sign 0 with nothing before it to take limits from.
  expect_identical(cap(c(NaN, 0, 1, 1, 1), max_long = 1), c(NaN, 0, 1, 0, 0))
  expect_identical(cap(c(0, 0, NA, 1, 1), min_long = 3, max_long = 0), c(0, 0, NA, 1, 1))
  # Once a run has set limits, a later sign-0 run takes them: the short
  # run's hold window of 2 makes the missing bar hold "flat" over the next bar.
  expect_identical(cap(c(-1, -1, -1, NaN, 1, 1), min_short = 2), c(-1, -1, -1, NaN, 0, 1))
  expect_identical(cap(c(-1, -1, -1, NaN, 1, 1), min_short = 2, discard = TRUE),
                   c(-1, -1, -1, NaN, 0, 0))
  expect_identical(cap(c(1, 1, NaN, NaN, -1), max_long = 1), c(1, 0, NaN, 0, -1))
})

test_that("integer and logical indicators are read as numbers", {
  expect_identical(cap(c(0L, 1L, 1L, 1L), max_long = 1L), c(0, 1, 0, 0))
  expect_identical(cap(c(NA, 1L, 1L), max_long = 1L), c(NA, 1, 0))
  expect_identical(cap(c(TRUE, TRUE, FALSE), max_long = 1L), c(1, 0, 0))
})

test_that("the native pass matches the plain-R rules on random indicators", {
  set.seed(99)
  values <- c(-2, -1, -0.5, 0, 0, 0.5, 1, 1, 2, NA, NaN)
  for (rep in 1:60) {
    n <- sample(0:40, 1)
    # Runs rather than independent draws, so that limits have something to do.
    x <- rep(sample(values, n, replace = TRUE), sample(1:4, n, replace = TRUE))[seq_len(n)]
    if (rep %% 4 == 0) x[seq_len(min(n, 2))] <- NA
    lim <- sample(-1:4, 4, replace = TRUE)
    discard <- rep %% 2 == 1
    expect_identical(cap(x, lim[1], lim[2], lim[3], lim[4], discard),
                     sig_cap(x, lim[1], lim[2], lim[3], lim[4], discard),
                     label = sprintf("case %d (n = %d, limits %s, discard %s)", rep, n,
                                     paste(lim, collapse = " "), discard))
  }
})

test_that("limits and the flag are converted like every scalar", {
  x <- c(1, 1, 1, 1, 0, -1)
  expect_identical(cap(x, max_long = 2.9), cap(x, max_long = 2L))
  # An integer NA is the most negative int: no limit.
  expect_identical(cap(x, max_long = NA_integer_, min_long = NA), x)
  expect_identical(cap(c(1, -1, -1, 0), min_long = 2L, discard = NA), c(1, 1, 0, 0))
  expect_identical(cap(c(1, -1, -1, 0), min_long = 2L, discard = 0), c(1, 1, -1, 0))
})


test_that("cap_duration() passes the limits in the right order and keeps the shape", {
  x <- c(1, 1, 1, -1, -1, -1)
  expect_identical(cap_duration(x, max_long = 1), c(1, 0, 0, -1, -1, -1))
  expect_identical(cap_duration(x, max_short = 1), c(1, 1, 1, -1, 0, 0))
  expect_identical(cap_duration(c(1, -1, -1, 0), min_long = 2), c(1, 1, -1, 0))
  expect_identical(cap_duration(c(-1, 1, 1, 0), min_short = 2), c(-1, -1, 1, 0))
  expect_identical(cap_duration(c(1, -1, -1, 0), min_long = 2, discard_overridden = TRUE),
                   c(1, 1, 0, 0))
  expect_identical(cap_duration(stats::setNames(x, letters[1:6]), max_long = 1),
                   stats::setNames(c(1, 0, 0, -1, -1, -1), letters[1:6]))
  expect_identical(cap_duration(numeric(0)), numeric(0))
  skip_if_not_installed("xts")
  xx <- xts::xts(x, as.Date("2024-01-01") + 0:5)
  res <- cap_duration(xx, max_long = 1)
  expect_s3_class(res, "xts")
  expect_identical(zoo::index(res), zoo::index(xx))
  expect_identical(as.vector(zoo::coredata(res)), c(1, 0, 0, -1, -1, -1))
})

test_that("cap_duration() checks its arguments", {
  expect_error(cap_duration("1"), "`indicator`", class = "vostrel_error_argument")
  expect_error(cap_duration(1, min_long = 1.5), "`min_long` must be one whole number",
               class = "vostrel_error_argument")
  expect_error(cap_duration(1, max_long = NA), "`max_long`", class = "vostrel_error_argument")
  expect_error(cap_duration(1, min_short = 1:2), "`min_short`", class = "vostrel_error_argument")
  expect_error(cap_duration(1, max_short = 3e9), "`max_short`", class = "vostrel_error_argument")
  expect_error(cap_duration(1, discard_overridden = NA), "`discard_overridden` must be TRUE or FALSE",
               class = "vostrel_error_argument")
  err <- expect_error(cap_duration(1, min_long = "2"))
  expect_identical(conditionCall(err)[[1]], as.name("cap_duration"))
})
