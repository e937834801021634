zz <- function(x, t, relative = FALSE) sig_call("vostrel_zigZagInterface", x, t, relative)

zz_list <- function(indicator, inflections, targets, corrections, age) {
  list(indicator = as.integer(indicator), inflections = as.double(inflections),
       targets = as.double(targets), corrections = as.double(corrections),
       age = as.integer(age))
}

fill_values <- function(n) zz_list(integer(n), rep(NA, n), rep(NA, n), numeric(n), integer(n))

prices8 <- c(10, 11, 13, 12, 10, 9, 11, 12)

test_that("the worked tables come out bar for bar", {
  expect_identical(
    zz(prices8, rep(2, 8), FALSE),
    zz_list(c(0, 0, 1, 1, -1, -1, -1, 1), c(NA, NA, 13, 13, 10, 10, 10, 12),
            c(NA, NA, 2, 2, 2, 2, 2, 2), c(0, 0, 0, 1, 0, 0, 2, 0),
            c(0, 0, 0, 1, 0, 1, 2, 0))
  )
  expect_identical(
    zz(prices8, rep(0.05, 8), TRUE),
    zz_list(c(0, 1, 1, -1, -1, -1, 1, 1), c(NA, 11, 11, 12, 12, 12, 11, 11),
            c(NA, rep(0.05, 7)), numeric(8), c(0, 0, 1, 0, 1, 2, 0, 1))
  )
})

test_that("the result is a plain named list of integer and double vectors", {
  res <- zz(prices8, rep(2, 8))
  expect_identical(names(attributes(res)), "names")
  expect_identical(vapply(res, typeof, ""), c(indicator = "integer", inflections = "double",
                                               targets = "double", corrections = "double",
                                               age = "integer"))
  expect_identical(zz(numeric(0), numeric(0)), fill_values(0))
  expect_identical(zz(5, 1), fill_values(1))
  # Names of the input are not carried over.
  expect_null(names(zz(c(a = 1, b = 5), c(1, 1))$indicator))
})

test_that("without an anchor or a first move every bar keeps its fill value", {
  x <- c(10, 20, 5, 30)
  cases <- list(
    "all thresholds NA" = list(x, rep(NA, 4)),
    "anchor price NA" = list(c(NA, 20, 5, 30), rep(1, 4)),
    "anchor threshold a NaN" = list(x, c(NaN, 1, 1, 1)),
    "moves never exceed" = list(c(10, 11, 9, 12), rep(2, 4)),
    "move exactly equal" = list(c(10, 12, 8), c(2, 2, 2)),
    "missing prices after the anchor" = list(c(10, NA, NaN, 10), rep(1, 4))
  )
  cases <- lapply(cases, setNames, c("prices", "thresholds"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(zz(cs$prices, cs$thresholds), fill_values(length(cs$prices)), label = nm)
  }
})

test_that("the anchor is the first bar with a threshold, NA thresholds before it skipped", {
  # With bar 1 skipped, bar 2 (price 12) is the anchor; bar 3 is not a move of
  # more than 2 from it, bar 4 is.
  res <- zz(c(10, 12, 13, 15, 14), c(NA, 2, 2, 2, 2))
  expect_identical(res$indicator, c(0L, 0L, 0L, 1L, 1L))
  expect_identical(res$inflections, c(NA, NA, NA, 15, 15))
  # A NaN that is not R's NA is a threshold: the anchor stays at bar 1, and a
  # NaN threshold lets nothing through.
  expect_identical(zz(c(10, 12, 13, 15, 14), c(NaN, 2, 2, 2, 2)), fill_values(5))
  # The first scan keeps the anchor's threshold; later thresholds do not matter.
  expect_identical(zz(c(10, 11, 13), c(2, 0, 0))$indicator, c(0L, 0L, 1L))
})

test_that("the rise test comes first, so a negative threshold starts a rising leg", {
  expect_identical(zz(c(10, 10), c(-1, -1))$indicator, c(0L, 1L))
  expect_identical(zz(c(10, 12, 7), c(2, 2, 2))$indicator, c(0L, 0L, -1L))
})

test_that("an equal price makes a new extreme and takes its threshold", {
  res <- zz(c(10, 13, 13, 11), c(2, 2, 1, 2))
  # Bar 3 equals the extreme: new extreme with threshold 1, so bar 4's fall of
  # 2 turns the leg (it would not against the turn bar's threshold 2).
  expect_identical(res, zz_list(c(0, 1, 1, -1), c(NA, 13, 13, 11), c(NA, 2, 1, 2),
                                c(0, 0, 0, 0), c(0, 0, 1, 0)))
  # Falling legs mirror it.
  res <- zz(c(10, 7, 7, 9), c(2, 2, 1, 2))
  expect_identical(res$indicator, c(0L, -1L, -1L, 1L))
  expect_identical(res$targets, c(NA, 2, 1, 2))
})

test_that("missing prices and thresholds inside a leg", {
  # A missing price is a counter-move with a missing correction.
  res <- zz(c(10, 13, NA, 14), rep(2, 4))
  expect_identical(res$indicator, c(0L, 1L, 1L, 1L))
  expect_identical(res$corrections, c(0, 0, NA, 0))
  expect_identical(res$age, c(0L, 0L, 1L, 2L))
  # A missing threshold at a new extreme blocks turns until the next extreme.
  res <- zz(c(10, 13, 14, 10, 15, 10), c(2, 2, NA, 2, 2, 2))
  expect_identical(res, zz_list(c(0, 1, 1, 1, 1, -1), c(NA, 13, 13, 13, 13, 10),
                                c(NA, 2, NA, NA, 2, 2), c(0, 0, 0, 4, 0, 0),
                                c(0, 0, 1, 2, 3, 0)))
})

test_that("no bar's output depends on later bars", {
  set.seed(11)
  x <- make_bars(80, tick = 0.1)[, "Close"]
  t <- rep(1.5, 80)
  full <- zz(x, t)
  for (m in c(1, 7, 40, 79)) {
    expect_identical(zz(x[1:m], t[1:m]), lapply(full, `[`, 1:m))
  }
})

test_that("the native pass matches the plain-R rules on random series", {
  set.seed(20240601)
  for (rep in 1:40) {
    n <- sample(0:60, 1)
    x <- sig_sprinkle(make_bars(n, tick = 0.1)[, "Close"])
    relative <- rep %% 2 == 0
    t <- if (relative) stats::runif(n, 0, 0.03) else stats::runif(n, 0, 3)
    t <- sig_sprinkle(t, 0.1, 0.03)
    if (rep %% 5 == 0) t[seq_len(min(n, 5))] <- NA
    expect_identical(zz(x, t, relative), sig_zigzag(x, t, relative),
                     label = sprintf("case %d (n = %d)", rep, n))
  }
})

test_that("short thresholds are a length error; longer ones are fine", {
  err <- expect_error(zz(1:5, c(1, 1, 1)), class = "std::invalid_argument")
  expect_identical(conditionMessage(err), "`thresholds` has 3 elements, fewer than the 5 of `prices`")
  expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"))
  # Longer thresholds are fine; the extra ones are never looked at.
  expect_identical(zz(prices8, c(rep(2, 8), -100)), zz(prices8, rep(2, 8)))
})

test_that("other vector types are coerced", {
  x <- c(10L, 11L, 13L, 12L, 10L, 9L, 11L, 12L)
  t <- rep(2, 8)
  expect_identical(zz(x, t), zz(as.double(x), t))
  expect_identical(zz(x, t, 1), zz(x, t, TRUE))
  expect_identical(zz(c(10, 12, 13), c(TRUE, TRUE, TRUE))$indicator, c(0L, 1L, 1L))
  # `relative` is converted like every logical scalar: NA and nonzero are true.
  expect_identical(zz(prices8, rep(0.05, 8), NA), zz(prices8, rep(0.05, 8), TRUE))
  expect_identical(zz(prices8, rep(2, 8), 0), zz(prices8, rep(2, 8), FALSE))
})

test_that("zigzag() gives a data frame named by the bars", {
  x <- stats::setNames(prices8, letters[1:8])
  res <- zigzag(x, 2, relative = FALSE)
  expect_s3_class(res, "data.frame")
  expect_identical(names(res), c("indicator", "inflections", "targets", "corrections", "age"))
  expect_identical(row.names(res), letters[1:8])
  expect_identical(as.list(res), zz(prices8, rep(2, 8)))
  expect_identical(zigzag(prices8, rep(0.05, 8))$indicator, zz(prices8, rep(0.05, 8), TRUE)$indicator)
  expect_identical(nrow(zigzag(numeric(0), 1)), 0L)
  expect_identical(zigzag(prices8, matrix(2, 8, 1), FALSE)$age, zz(prices8, rep(2, 8))$age)
  expect_identical(zigzag(matrix(prices8, ncol = 1), 2, FALSE)$age, zz(prices8, rep(2, 8))$age)
  expect_identical(zigzag(data.frame(p = prices8), 2, FALSE)$age, zz(prices8, rep(2, 8))$age)
})

test_that("zigzag() keeps the time index of xts and zoo series", {
  skip_if_not_installed("xts")
  idx <- as.Date("2024-01-01") + 0:7
  x <- xts::xts(prices8, idx)
  res <- zigzag(x, 2, relative = FALSE)
  expect_s3_class(res, "xts")
  expect_identical(zoo::index(res), zoo::index(x))
  expect_identical(colnames(res), c("indicator", "inflections", "targets", "corrections", "age"))
  expect_equal(as.vector(res[, "indicator"]), c(0, 0, 1, 1, -1, -1, -1, 1))
  z <- zigzag(zoo::zoo(prices8, idx), 2, relative = FALSE)
  expect_s3_class(z, "zoo")
  expect_identical(zoo::index(z), idx)
  expect_equal(as.vector(z[, "inflections"]), c(NA, NA, 13, 13, 10, 10, 10, 12))
})

test_that("zigzag() checks its arguments", {
  expect_error(zigzag("a", 1), "`prices` must be a numeric series", class = "vostrel_error_argument")
  expect_error(zigzag(matrix(1:4, 2), 1), "`prices`", class = "vostrel_error_argument")
  expect_error(zigzag(1:3, c(1, 2)), "`threshold` must be one number or one per bar \\(3\\)",
               class = "vostrel_error_argument")
  expect_error(zigzag(1:3, "1"), "`threshold`", class = "vostrel_error_argument")
  expect_error(zigzag(1:3, -0.1), "`threshold`", class = "vostrel_error_argument")
  expect_error(zigzag(1:3, c(0.1, -0.1, NA)), "`threshold` must be numbers of at least 0 or NA \\(threshold\\[2\\] is -0.1\\)",
               class = "vostrel_error_argument")
  expect_error(zigzag(1:3, 1, relative = NA), "`relative` must be TRUE or FALSE",
               class = "vostrel_error_argument")
  err <- expect_error(zigzag(1:3, 1, relative = "yes"))
  expect_identical(conditionCall(err)[[1]], as.name("zigzag"))
  # NA thresholds are allowed (a warm-up).
  expect_identical(zigzag(prices8, c(NA, NA, rep(2, 6)), FALSE)$indicator,
                   zz(prices8, c(NA, NA, rep(2, 6)))$indicator)
})
