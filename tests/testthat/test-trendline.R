tl <- function(x, y) sig_call("vostrel_indicatorFromTrendlineInterface", x, y)

test_that("the worked examples flip on touching the trendline", {
  cases <- list(
    list(c(10, 11, 12, 11, 9, 10, 12, 13), rep(2, 8), c(0, 1, 1, 1, -1, -1, 1, 1)),
    list(c(10, 10, 10, 11, 12, 10, 9), rep(1.5, 7), c(0, 0, 0, 1, 1, -1, -1)),
    list(c(NA, 10, 12, 11, 10, 9.5, 9), c(2, NA, 2, 2, 2, 2, 2), c(0, 0, 0, -1, -1, -1, -1)),
    # Exactly on the line flips, both ways.
    list(c(10, 12, 10, 12), c(2, 2, 2, 2), c(0, 1, -1, 1)),
    # Falling first, then an equal low moves the extreme (and its level) on.
    list(c(10, 8, 8, 9.5, 9), c(1, 1, 0.5, 1, 1), c(0, -1, -1, 1, 1))
  )
  cases <- lapply(cases, setNames, c("prices", "distances", "expected"))
  for (cs in cases) {
    expect_identical(tl(cs$prices, cs$distances), cs$expected, label = deparse(cs$prices))
  }
})

test_that("no start bar, or a start bar at the end, gives zeros", {
  expect_identical(tl(numeric(0), numeric(0)), numeric(0))
  expect_identical(tl(5, 1), 0)
  expect_identical(tl(c(NA, 5, NA), c(1, NA, NA)), c(0, 0, 0))
  expect_identical(tl(c(NA, 5, 7), c(1, NA, 1)), c(0, 0, 0))
  expect_identical(tl(c(NA, 5, 7, 9), c(1, 1, NA, NA)), c(0, 0, 1, 1))
})

test_that("past the start bar NaN is an ordinary value that fails comparisons", {
  # A NaN price at the start bar counts as present; the move from it is
  # undecided, and the next move up decides.
  expect_identical(tl(c(NaN, 5, 6, 7), rep(1, 4)), c(0, 0, 1, 1))
  expect_identical(tl(c(NA, NaN, 5, 6), rep(1, 4)), c(0, 0, 0, 1))
  # A missing price repeats the previous direction.
  expect_identical(tl(c(10, 11, NA, 8, 7), rep(2, 5)), c(0, 1, 1, -1, -1))
  # A missing distance at a new extreme blocks flips until the next extreme.
  expect_identical(tl(c(10, 11, 12, 5, 13, 10), c(2, 2, NA, 2, 2, 2)), c(0, 1, 1, 1, 1, -1))
  # The level stays where the extreme set it; later distances do not move it.
  expect_identical(tl(c(10, 12, 11, 10.5), c(1, 1, 0, 0)), c(0, 1, -1, -1))
  # An undecided state never returns once left.
  expect_identical(tl(c(10, 11, 11, 11), rep(5, 4)), c(0, 1, 1, 1))
})

test_that("the native pass matches the plain-R rules on random series", {
  set.seed(424242)
  for (rep in 1:40) {
    n <- sample(0:60, 1)
    x <- sig_sprinkle(make_bars(n, tick = 0.1)[, "Close"])
    y <- sig_sprinkle(round(stats::runif(n, 0, 3), 1), 0.1, 0.03)
    expect_identical(tl(x, y), sig_trendline(x, y), label = sprintf("case %d (n = %d)", rep, n))
  }
})

test_that("short distances are a length error; longer ones are fine", {
  err <- expect_error(tl(1:4, 1), class = "std::invalid_argument")
  expect_identical(conditionMessage(err), "`distances` has 1 elements, fewer than the 4 of `prices`")
  expect_identical(tl(c(10, 12), c(1, 1, 1)), c(0, 1))
})

test_that("trendline_indicator() recycles the distance and keeps the shape", {
  x <- c(10, 11, 12, 11, 9, 10, 12, 13)
  expected <- c(0, 1, 1, 1, -1, -1, 1, 1)
  expect_identical(trendline_indicator(x, 2), expected)
  expect_identical(trendline_indicator(stats::setNames(x, letters[1:8]), rep(2, 8)),
                   stats::setNames(expected, letters[1:8]))
  m <- matrix(x, ncol = 1, dimnames = list(NULL, "close"))
  expect_identical(trendline_indicator(m, 2), matrix(expected, ncol = 1, dimnames = list(NULL, "close")))
  expect_identical(trendline_indicator(numeric(0), 1), numeric(0))
  skip_if_not_installed("xts")
  xx <- xts::xts(x, as.Date("2024-01-01") + 0:7)
  res <- trendline_indicator(xx, xts::xts(rep(2, 8), zoo::index(xx)))
  expect_s3_class(res, "xts")
  expect_identical(zoo::index(res), zoo::index(xx))
  expect_identical(as.vector(zoo::coredata(res)), expected)
})

test_that("trendline_indicator() checks its arguments", {
  expect_error(trendline_indicator(list(1, 2), 1), "`prices`", class = "vostrel_error_argument")
  expect_error(trendline_indicator(1:3, 1:2), "`distance` must be one number or one per bar \\(3\\)",
               class = "vostrel_error_argument")
  expect_error(trendline_indicator(1:3, -1), "`distance`", class = "vostrel_error_argument")
  expect_error(trendline_indicator(1:3, c(NA, 1, -1)), "`distance` must be numbers of at least 0 or NA \\(distance\\[3\\] is -1\\)",
               class = "vostrel_error_argument")
  expect_identical(trendline_indicator(c(NA, 10, 12, 11, 10, 9.5, 9), c(2, NA, 2, 2, 2, 2, 2)),
                   c(0, 0, 0, -1, -1, -1, -1))
  expect_error(trendline_indicator(1:3, "2"), "`distance`", class = "vostrel_error_argument")
  err <- expect_error(trendline_indicator(1:3, "2"))
  expect_identical(conditionCall(err)[[1]], as.name("trendline_indicator"))
})
