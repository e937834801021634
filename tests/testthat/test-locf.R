test_that("locf fills NA and marker entries from the last observation", {
  cases <- list(
    list(c(NA, 1, NA, NA, 3, NA), NA, c(NA, 1, 1, 1, 3, 3)),
    list(c(1, 0, 0, 2, 0), 0, c(1, 1, 1, 2, 2)),
    list(c(0, 0, 5), 0, c(0, 0, 5)),              # leading markers stay
    list(c(NA, 0, 3), 0, c(NA, 0, 3)),            # NA stops the carrying
    list(c(1, NA, 0), 0, c(1, NA, 0)),
    list(c(1, NaN, NA), NA, c(1, NaN, NaN)),      # NaN is an observation
    list(c(5, -0), 0, c(5, 5)),
    list(c(1, NaN, 2), NaN, c(1, NaN, 2)),        # NaN marker equals nothing
    list(c(7), NA, 7),
    list(numeric(0), NA, numeric(0))
  )
  cases <- lapply(cases, setNames, c("x", "missing", "expected"))
  for (case in cases) {
    expect_identical(call_native("vostrel_locfInterface", case$x, case$missing), case$expected,
                     info = deparse(case))
  }
})

test_that("NaN is carried bit for bit, and R's NA is told apart from NaN", {
  out <- call_native("vostrel_locfInterface", c(1, NaN, NA, NA), NA)
  expect_true(all(is.nan(out[2:4])))
  out <- call_native("vostrel_locfInterface", c(NA, NA), NA)
  expect_false(any(is.nan(out)))
})

test_that("locf agrees with a plain-R reference on random series", {
  set.seed(1)
  for (i in 1:40) {
    x <- random_series(sample(0:60, 1), p_na = 0.3)
    missing <- sample(list(NA, 0, 100.2), 1)[[1]]
    expect_identical(call_native("vostrel_locfInterface", x, missing), ref_locf(x, missing))
  }
})

test_that("locf() keeps the shape of its input", {
  expect_identical(locf(c(a = 1, b = NA)), c(a = 1, b = 1))
  expect_identical(locf(c(1L, NA, 3L)), c(1, 1, 3))
  m <- matrix(c(1, NA), dimnames = list(NULL, "p"))
  expect_identical(locf(m), matrix(c(1, 1), dimnames = list(NULL, "p")))
  skip_if_not_installed("xts")
  x <- xts::xts(c(p = 1, NA, 3), as.Date("2024-01-01") + 0:2)
  colnames(x) <- "p"
  out <- locf(x)
  expect_s3_class(out, "xts")
  expect_identical(zoo::index(out), zoo::index(x))
  expect_identical(as.vector(zoo::coredata(out)), c(1, 1, 3))
  expect_identical(colnames(out), "p")
  z <- zoo::zoo(c(NA, 2, NA), as.Date("2024-01-01") + 0:2)
  expect_identical(zoo::coredata(locf(z)), c(NA, 2, 2))
})

test_that("locf() and leading_nas() reject what is plainly a mistake", {
  expect_snapshot({
    show_error(locf(c(1, NA), missing = c(0, 1)))
    show_error(locf(c(1, NA), missing = "0"))
    show_error(locf(letters))
    show_error(locf(matrix(1:4, 2)))
    show_error(leading_nas(list(1, 2)))
  })
})

test_that("leading_nas counts R's NA at the start only", {
  cases <- list(
    list(c(NA, NA, 1, NA), 2), list(c(1, NA), 0), list(c(NA, NA), 2),
    list(numeric(0), 0), list(c(NaN, 1), 0), list(c(NA, 1L), 1), list(c(NA, TRUE), 1)
  )
  cases <- lapply(cases, setNames, c("x", "count"))
  for (case in cases) {
    out <- call_native("vostrel_leadingNAs", case$x)
    expect_identical(out, as.double(case$count), info = deparse(case$x))
  }
  expect_identical(leading_nas(c(x = NA, y = 2)), 1)
})
