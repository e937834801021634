# Where R meets the native code: registration, R errors raised while an
# argument is read, series too long for 32-bit bar numbers, the data frame
# built for the trade table, and user interrupts of a long loop.

# Every registered routine with its number of arguments.
boundary_routines <- c(
  vostrel_locfInterface = 2L,
  vostrel_leadingNAs = 1L,
  vostrel_laguerreFilterInterface = 2L,
  vostrel_laguerreRSIInterface = 2L,
  vostrel_zigZagInterface = 3L,
  vostrel_indicatorFromTrendlineInterface = 2L,
  vostrel_constructIndicatorInterface = 4L,
  vostrel_tradesFromIndicatorInterface = 1L,
  vostrel_processTradeInterface = 12L,
  vostrel_processTradesInterface = 9L,
  vostrel_capTradeDurationInterface = 6L,
  vostrel_tradeLevelsInterface = 4L,
  vostrel_calculateReturnsInterface = 6L,
  vostrel_backtestLedgerInterface = 3L,
  vostrel_backtestInterface = 7L,
  vostrel_settingsFastInterface = 2L,
  vostrel_checkBarsInterface = 2L,
  vostrel_sessionBarCodesInterface = 5L,
  vostrel_barStepsInterface = 2L,
  vostrel_portfolioLedgerInterface = 11L,
  vostrel_portfolioBarScanInterface = 3L,
  vostrel_batchBacktestInterface = 5L,
  vostrel_tradeBootstrapInterface = 4L,
  vostrel_buyAndHoldInterface = 3L,
  vostrel_backtestStatisticsInterface = 3L,
  vostrel_statisticTableInterface = 0L
)

# Vector heap in use, in MB, after a full collection.
boundary_heap_mb <- function() gc(full = TRUE)[2L, 2L]

# Runs `code` with R's vector heap limited to what is in use plus
# `headroom_mb`, so that an allocation beyond that raises an R error.
with_vector_limit <- function(headroom_mb, code) {
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old), add = TRUE)
  mem.maxVSize(boundary_heap_mb() + headroom_mb)
  force(code)
}

test_that("every routine is registered with its number of arguments", {
  registered <- getDLLRegisteredRoutines("vostrel")$.Call
  counts <- vapply(registered, function(r) r$numParameters, 1L)
  names(counts) <- vapply(registered, function(r) r$name, "")
  expect_setequal(names(counts), names(boundary_routines))
  expect_identical(counts[names(boundary_routines)], boundary_routines)
})

test_that("a wrong number of arguments is a catchable R error for every routine", {
  for (name in names(boundary_routines)) {
    n <- boundary_routines[[name]]
    # Every count but the right one (and none below 0).
    for (given in setdiff(c(0L, n - 1L, n + 1L), c(n, -1L))) {
      args <- rep(list(NULL), given)
      err <- tryCatch(do.call(.Call, c(list(name), args, list(PACKAGE = "vostrel"))),
                      error = function(e) e)
      expect_s3_class(err, "error")
      expect_identical(conditionMessage(err), sprintf(
        "Incorrect number of arguments (%d), expecting %d for '%s'", given, n, name
      ), label = paste(name, given))
    }
  }
  # Lookup by name still works, and so does a normal call afterwards.
  expect_true(is.loaded("vostrel_locfInterface", PACKAGE = "vostrel"))
  expect_identical(call_native("vostrel_locfInterface", c(1, NA), NA), c(1, 1))
})

# Compact sequences are ALTREP vectors: R stores only their ends and
# allocates the elements when native code first asks for the data pointer.
# Under a heap limit that allocation raises R's memory error inside the
# read, after earlier arguments have been converted into copies the call
# holds; those must be released.
test_that("an R error while a data pointer is taken releases what the call holds", {
  big_ints <- 1:2^28                   # 1 GB when expanded
  big_doubles <- as.double(1:2^27)     # 1 GB when expanded
  copy <- rep(1, 1e6)                  # doubles, coerced to a 4 MB int copy
  ohlc <- matrix(1, 10, 4)
  cases <- list(
    vostrel_locfInterface = list(big_doubles, NA),
    vostrel_leadingNAs = list(big_doubles),
    vostrel_laguerreRSIInterface = list(big_doubles, 0.5),
    vostrel_zigZagInterface = list(rep(1L, 1e6), big_doubles, TRUE),
    vostrel_constructIndicatorInterface = list(rep(1, 1e6), big_ints, big_ints, big_ints),
    vostrel_tradesFromIndicatorInterface = list(big_doubles),
    vostrel_processTradesInterface = list(ohlc, copy, big_ints, 1L, NA_real_, NA_real_,
                                          NA_real_, 0L, 0),
    vostrel_calculateReturnsInterface = list(rep(1L, 1e6), copy, big_ints, 1L, 1, FALSE)
  )
  for (entry in names(cases)) {
    before <- boundary_heap_mb()
    with_vector_limit(200, for (i in 1:10) {
      err <- tryCatch(do.call(.Call, c(list(entry), cases[[entry]], list(PACKAGE = "vostrel"))),
                      error = function(e) e)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "vector memory|cannot allocate", label = entry)
    })
    expect_lt(boundary_heap_mb() - before, 20, label = entry)
  }
  # The sequences were never expanded for good: they are still compact.
  expect_match(paste(utils::capture.output(.Internal(inspect(big_ints))), collapse = ""),
               "compact")
})

# `1:2^31` is a compact double sequence of 2^31 elements: its length is known
# without its elements ever being allocated.
test_that("series too long for 32-bit bar numbers are rejected before anything is read", {
  long <- 1:2^31
  p <- c(1, 2, 3)
  cases <- list(
    list("vostrel_locfInterface", list(long, NA), "series"),
    list("vostrel_leadingNAs", list(long), "series"),
    list("vostrel_laguerreFilterInterface", list(long, 0.5), "series"),
    list("vostrel_laguerreRSIInterface", list(long, 0.5), "series"),
    list("vostrel_zigZagInterface", list(long, long, TRUE), "prices"),
    list("vostrel_zigZagInterface", list(p, long, FALSE), "thresholds"),
    list("vostrel_indicatorFromTrendlineInterface", list(long, long), "prices"),
    list("vostrel_indicatorFromTrendlineInterface", list(p, long), "distances"),
    list("vostrel_constructIndicatorInterface", list(long, p, p, p), "enterLong"),
    list("vostrel_constructIndicatorInterface", list(p, p, p, long), "exitShort"),
    list("vostrel_tradesFromIndicatorInterface", list(long), "indicator"),
    list("vostrel_processTradeInterface", list(long, p, p, p, 1L, 2L, 1L, NA, NA, NA, 0L, 0),
         "open"),
    list("vostrel_processTradeInterface", list(p, p, p, long, 1L, 2L, 1L, NA, NA, NA, 0L, 0),
         "close"),
    list("vostrel_capTradeDurationInterface", list(long, 1L, 1L, 1L, 1L, FALSE), "indicator"),
    list("vostrel_calculateReturnsInterface", list(long, 1L, 2L, 1L, 1, FALSE), "prices")
  )
  for (case in cases) {
    label <- paste(case[[1]], case[[3]])
    gc(reset = TRUE)
    err <- tryCatch(do.call(.Call, c(case[1], case[[2]], list(PACKAGE = "vostrel"))),
                    error = function(e) e)
    expect_s3_class(err, "std::invalid_argument")
    expect_identical(conditionMessage(err), paste0(
      "`", case[[3]], "` has 2147483648 elements, more than the 2147483647 bars that ",
      "32-bit bar numbers can count"
    ), label = label)
    # Nothing of the 16 GB (or an 8 GB coerced copy) was allocated.
    expect_lt(gc()[2L, 6L], 100, label = label)
  }
})

boundary_trade_args <- function() {
  ohlc <- cbind(c(100, 101, 103, 102), c(101, 104, 104, 103), c(99, 100, 101, 98),
                c(100.5, 103, 102, 99))
  list(ohlc, c(1L, 2L), c(3L, 4L), c(1L, -1L), c(0.02, NA), c(NA, 0.03), c(0.05, NA),
       c(0L, 2L), 0.01)
}

boundary_trades <- function(args = boundary_trade_args()) {
  do.call(.Call, c(list("vostrel_processTradesInterface"), args, list(PACKAGE = "vostrel")))
}

test_that("the trade table is built by base R's as.data.frame, whatever the global one does", {
  expected <- boundary_trades()
  expect_identical(expected, base::as.data.frame(unclass(expected)))
  expect_s3_class(expected, "data.frame")
  on.exit(rm("as.data.frame", envir = globalenv()), add = TRUE)
  users <- list(
    function(x, ...) stop("the user's own as.data.frame"),
    function(x, ...) "junk",
    function(x, ...) data.frame(junk = 1)
  )
  for (user in users) {
    assign("as.data.frame", user, envir = globalenv())
    expect_identical(boundary_trades(), expected)
  }
})

test_that("an R error inside as.data.frame becomes a conversion error and releases the call", {
  trace("as.data.frame", quote(stop("inside as.data.frame")), print = FALSE,
        where = baseenv())
  on.exit(untrace("as.data.frame", where = baseenv()), add = TRUE)
  err <- tryCatch(boundary_trades(), error = function(e) e)
  expect_s3_class(err, "Rcpp::not_compatible")
  expect_match(conditionMessage(err), "could not convert using R function : as.data.frame",
               fixed = TRUE)
  # A large trade list: every column the call built must be released.
  args <- boundary_trade_args()
  m <- 5e5
  args[2:8] <- list(rep(1, m), rep(4, m), rep(1, m), rep(NA_real_, m), rep(NA_real_, m),
                    rep(NA_real_, m), rep(0, m))
  before <- boundary_heap_mb()
  for (i in 1:10) expect_error(boundary_trades(args), class = "Rcpp::not_compatible")
  expect_lt(boundary_heap_mb() - before, 20)
})

# The child runs a long batch of overlapping trades inside
# tryCatch(interrupt = ), writes its process id and, from the handler, a
# file of its own; the parent sends SIGINT once the loop is running.
test_that("a user interrupt stops a long native loop as a catchable R interrupt", {
  skip_on_os("windows")
  skip_on_cran()
  dir <- tempfile("vostrel-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pid_file <- file.path(dir, "pid")
  caught_file <- file.path(dir, "caught")
  done_file <- file.path(dir, "done")
  code <- sprintf(paste(
    "loadNamespace('vostrel')",
    "n <- 2e5",
    "prices <- 100 + cumsum(rep(c(0.1, -0.1), n / 2))",
    "m <- n / 2",
    "entries <- rep(1L, m); exits <- rep(as.integer(n), m)",
    "writeLines(as.character(Sys.getpid()), %s)",
    "tryCatch({",
    "  .Call('vostrel_calculateReturnsInterface', prices, entries, exits, rep(1L, m),",
    "        rep(100, m), FALSE, PACKAGE = 'vostrel')",
    "  writeLines('finished', %s)",
    "}, interrupt = function(e) writeLines(class(e)[1], %s))",
    sep = "\n"
  ), deparse(pid_file), deparse(done_file), deparse(caught_file))
  script <- file.path(dir, "child.R")
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  expect_true(wait_for(pid_file, 30))
  pid <- as.integer(readLines(pid_file))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(2)   # well inside the loop, which runs for minutes
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(caught_file, 10))
  Sys.sleep(0.2)
  expect_identical(readLines(caught_file), "interrupt")
  expect_false(file.exists(done_file))
})
