# A sweep under what users and clusters do to it: Ctrl-C (SIGINT to a child
# R process), a worker that hangs (SIGSTOP), a whole R session killed
# (SIGKILL) and resumed from its checkpoint, a worker library without
# vostrel, and threads the system will not create.

skip_unless_children <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("VOSTREL_VALGRIND")), "child processes run outside valgrind")
}

# Starts `code` (lines of R) in a child Rscript through `shell` (a prefix
# such as "ulimit -v ...;"), with the file paths `files` (names) defined in
# it; returns those paths, the child's pid once it has written it, and a
# function that waits for a file.
start_child <- function(code, files = character(), shell = "") {
  dir <- tempfile("vostrel-child")
  dir.create(dir)
  paths <- stats::setNames(file.path(dir, c("pid", files)), c("pid", files))
  defs <- sprintf("%s <- %s", names(paths), vapply(paths, deparse, ""))
  script <- file.path(dir, "child.R")
  writeLines(c(defs, "writeLines(as.character(Sys.getpid()), pid)", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  line <- sprintf("%s exec %s --vanilla %s >%s 2>&1", shell, shQuote(rscript), shQuote(script),
                  shQuote(file.path(dir, "log")))
  system2("bash", c("-c", shQuote(line)), wait = FALSE)
  wait_for(paths[["pid"]], 30)
  list(dir = dir, paths = paths, pid = as.integer(readLines(paths[["pid"]])))
}

wait_for <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!(file.exists(path) && length(readLines(path, warn = FALSE))) && Sys.time() < deadline) {
    Sys.sleep(0.05)
  }
  file.exists(path)
}

child_log <- function(child) paste(readLines(file.path(child$dir, "log"), warn = FALSE), collapse = "\n")

stop_child <- function(child) {
  tools::pskill(child$pid, tools::SIGKILL)
  unlink(child$dir, recursive = TRUE)
}

# A strategy that takes its time, on the bars of aapl, for the children.
slow_lines <- c(
  "suppressMessages(library(vostrel))",
  "slow <- function(ohlc, n, pause = 0.4) {",
  "  Sys.sleep(pause)",
  "  avg <- as.numeric(stats::filter(ohlc$Close, rep(1 / n, n), sides = 1))",
  "  as.numeric(!is.na(avg) & ohlc$Close > avg)",
  "}"
)

test_that("Ctrl-C stops a sweep on every plan at once, reaches the caller and is not retried", {
  skip_unless_children()
  for (plan in c("sequential", "multisession")) local({
    child <- start_child(c(
      slow_lines,
      sprintf("future::plan('%s', workers = 2)", plan),
      if (plan != "sequential") "invisible(future::value(future::future(1)))",
      "writeLines('ready', ready)",
      "r <- tryCatch({ sweep_backtest(aapl, slow, list(n = 5:64), chunk_size = 30); 'finished' },",
      "  interrupt = function(e) 'interrupt')",
      "writeLines(c(r, format(Sys.time(), '%s')), caught)",
      # The next sweep on the same plan does not wait for abandoned chunks.
      "t0 <- proc.time()[['elapsed']]",
      "sweep_backtest(aapl, slow, list(n = 5:6, pause = 0), chunk_size = 1)",
      "writeLines(format(proc.time()[['elapsed']] - t0), after)",
      "Sys.sleep(60)"
    ), c("ready", "caught", "after"))
    on.exit(stop_child(child), add = TRUE)
    expect_true(wait_for(child$paths[["ready"]], 30), info = plan)
    Sys.sleep(1.5)
    sent <- as.numeric(Sys.time())
    tools::pskill(child$pid, tools::SIGINT)
    expect_true(wait_for(child$paths[["caught"]], 10), info = child_log(child))
    caught <- readLines(child$paths[["caught"]])
    expect_identical(caught[1L], "interrupt", info = plan)
    expect_lt(as.numeric(caught[2L]) - sent, 2, label = paste("seconds to stop on", plan))
    expect_true(wait_for(child$paths[["after"]], 20), info = child_log(child))
    expect_lt(as.numeric(readLines(child$paths[["after"]])), 5,
              label = paste("seconds of the next sweep on", plan))
  })
})

test_that("the native batch stops within its call on Ctrl-C and leaves no thread running", {
  skip_unless_children()
  child <- start_child(c(
    "n <- 2e5",
    "close <- 100 * cumprod(1 + rep(c(0.01, -0.0099), n / 2))",
    "bars <- list(matrix = cbind(close, close * 1.01, close * 0.99, close), n = n)",
    "e <- seq(1L, n - 100L, by = 50L)",
    "trades <- list(Entry = e, Exit = e + 40L, Side = rep(1L, length(e)), Weight = rep(1, length(e)))",
    "k <- 20000L",
    "cols <- list(stop_loss = seq(0.001, 0.05, length.out = k), stop_trailing = rep(NA, k),",
    "  profit_target = rep(NA, k), max_duration = rep(0L, k), tick_size = rep(0, k),",
    "  entry = rep('close', k), entry_order = rep('market', k), entry_offset = rep(0, k),",
    "  entry_expiry = rep(1L, k), reenter = rep(FALSE, k), cooldown = rep(0L, k),",
    "  commission = rep(0, k), commission_fixed = rep(0, k),",
    "  slippage = rep(0, k), capital = rep(1, k), size = rep(1, k), size_type = rep('equity', k),",
    "  whole_units = rep(FALSE, k), relative = rep(TRUE, k))",
    "threads <- function() length(list.files('/proc/self/task'))",
    "before <- threads()",
    "writeLines('ready', ready)",
    "r <- tryCatch({ vostrel:::sweep_batch_call(bars, trades, cols, seq_len(k),",
    "                  list(periods_per_year = 252, threads = 4L)); 'finished' },",
    "  interrupt = function(e) 'interrupt')",
    "writeLines(c(r, format(Sys.time(), '%s'), before, threads()), caught)",
    "Sys.sleep(60)"
  ), c("ready", "caught"))
  on.exit(stop_child(child), add = TRUE)
  expect_true(wait_for(child$paths[["ready"]], 30))
  Sys.sleep(1)
  sent <- as.numeric(Sys.time())
  tools::pskill(child$pid, tools::SIGINT)
  expect_true(wait_for(child$paths[["caught"]], 10), info = child_log(child))
  caught <- readLines(child$paths[["caught"]])
  expect_identical(caught[1L], "interrupt")
  expect_lt(as.numeric(caught[2L]) - sent, 1)
  expect_identical(caught[4L], caught[3L], label = "threads after the call")
})

test_that("a chunk whose worker hangs times out: it is run elsewhere, then its rows fail", {
  skip_unless_children()
  bars <- do.call(make_bars, c(list(300, seed = 2), sweep_test_bars_args))
  main <- Sys.getpid()
  flag <- tempfile("vostrel-hung")
  on.exit(unlink(flag), add = TRUE)
  # Stops the worker it runs in for n = 7: once, or every time.
  hanging <- function(ohlc, n, always = FALSE) {
    if (n == 7 && Sys.getpid() != main && (always || !file.exists(flag))) {
      file.create(flag)
      tools::pskill(Sys.getpid(), tools::SIGSTOP)
    }
    sweep_test_strategy(ohlc, n)
  }
  grid <- list(n = c(5, 7, 10, 20), stop_loss = c(0.01, NA))
  reference <- with_plan(future::sequential, sweep_backtest(bars, hanging, grid))
  once <- with_plan(future::multisession, workers = 2,
                    sweep_backtest(bars, hanging, grid, chunk_size = 2, timeout = 2))
  expect_identical(once, reference, ignore_attr = "call")

  old <- options(vostrel.sweep_timeout = 1)
  on.exit(options(old), add = TRUE)
  started <- proc.time()[["elapsed"]]
  expect_warning(
    always <- with_plan(future::multisession, workers = 2,
                        sweep_backtest(bars, hanging, c(grid, always = TRUE), chunk_size = 2)),
    "2 of 8 parameter sets failed.*timed out", class = "vostrel_warning_sweep")
  expect_lt(proc.time()[["elapsed"]] - started, 20)
  expect_match(always$error[always$n == 7], "timed out twice")
  expect_identical(always[always$n != 7, names(reference)], reference[reference$n != 7, ],
                   ignore_attr = TRUE)
  expect_error(sweep_backtest(bars, hanging, grid, timeout = -1), "`timeout` must be",
               class = "vostrel_error_argument")
})

test_that("a worker that cannot load vostrel says so", {
  skip_unless_children()
  where <- dirname(find.package("vostrel"))
  skip_if(where %in% normalizePath(c(.Library.site, .Library), mustWork = FALSE),
          "vostrel is installed in the library every R session uses")
  empty <- tempfile("vostrel-no-library")
  dir.create(empty)
  on.exit(unlink(empty, recursive = TRUE), add = TRUE)
  bars <- do.call(make_bars, c(list(100, seed = 2), sweep_test_bars_args))
  cl <- parallelly::makeClusterPSOCK(1L, rscript_envs = c(R_LIBS = empty, R_LIBS_USER = empty),
                                     rscript_libs = empty)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  err <- with_plan(future::cluster, workers = cl,
                   expect_error(sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10))),
                                class = "vostrel_error_worker"))
  expect_match(conditionMessage(err), "A worker could not load vostrel")
})

test_that("a sweep killed midway resumes from its checkpoint, computing only what is missing", {
  skip_unless_children()
  dir <- tempfile("vostrel-checkpoint")
  calls <- tempfile("vostrel-calls")
  on.exit(unlink(c(dir, calls), recursive = TRUE), add = TRUE)
  grid <- list(n = 5:16, stop_loss = c(0.02, NA))
  # The strategy notes each call (one per n) in `log`.
  noted <- function(log) {
    force(log)
    function(ohlc, n) {
      cat(n, "\n", file = log, append = TRUE)
      Sys.sleep(0.25)
      avg <- as.numeric(stats::filter(ohlc$Close, rep(1 / n, n), sides = 1))
      as.numeric(!is.na(avg) & ohlc$Close > avg) * sign(stats::runif(1) - 0.1)
    }
  }
  child <- start_child(c(
    "suppressMessages(library(vostrel))",
    sprintf("noted <- %s", paste(deparse(noted), collapse = "\n")),
    sprintf("set.seed(4); sweep_backtest(aapl, noted(tempfile()), %s, chunk_size = 2,",
            paste(deparse(grid), collapse = "")),
    sprintf("  checkpoint = %s)", deparse(dir)),
    "writeLines('finished', done)"
  ), "done")
  on.exit(stop_child(child), add = TRUE)
  deadline <- Sys.time() + 30
  while (length(list.files(dir, "^chunk-")) < 3L && Sys.time() < deadline) Sys.sleep(0.02)
  tools::pskill(child$pid, tools::SIGKILL)
  Sys.sleep(0.2)
  kept <- list.files(dir, "^chunk-")
  expect_gte(length(kept), 3L)
  expect_lt(length(kept), 12L)
  expect_false(file.exists(child$paths[["done"]]))

  set.seed(4)
  resumed <- sweep_backtest(aapl, noted(calls), grid, chunk_size = 2, checkpoint = dir)
  set.seed(4)
  whole <- sweep_backtest(aapl, noted(tempfile()), grid, chunk_size = 2)
  expect_identical(resumed, whole, ignore_attr = "call")
  # Each chunk is one n: only the chunks missing from the folder were run.
  done_n <- unique(unlist(lapply(file.path(dir, kept), function(f) {
    sort(unique(expand.grid(grid)$n[readRDS(f)$rows]))
  })))
  expect_setequal(scan(calls, quiet = TRUE), setdiff(5:16, done_n))
  expect_length(list.files(dir, "^chunk-"), 12L)

  # Another run (another seed, other bars) is refused and the folder is left as it is.
  before <- tools::md5sum(list.files(dir, full.names = TRUE))
  set.seed(5)
  expect_error(sweep_backtest(aapl, noted(calls), grid, chunk_size = 2, checkpoint = dir),
               "holds the chunks of another sweep", class = "vostrel_error_checkpoint")
  set.seed(4)
  expect_error(sweep_backtest(aapl[-1, ], noted(calls), grid, chunk_size = 2, checkpoint = dir),
               class = "vostrel_error_checkpoint")
  expect_identical(tools::md5sum(list.files(dir, full.names = TRUE)), before)
  other <- tempfile("vostrel-other")
  dir.create(other)
  writeLines("x", file.path(other, "notes.txt"))
  on.exit(unlink(other, recursive = TRUE), add = TRUE)
  expect_error(sweep_backtest(aapl, noted(calls), grid, checkpoint = other),
               "holds other files", class = "vostrel_error_checkpoint")
})

test_that("threads the system cannot create give a classed error, not an abort", {
  skip_unless_children()
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a sanitizer runtime needs more address space")
  child <- start_child(c(
    "n <- 1000",
    "close <- 100 + sin(seq_len(n))",
    "bars <- list(matrix = cbind(close, close + 1, close - 1, close), n = n)",
    "trades <- list(Entry = 1L, Exit = 10L, Side = 1L, Weight = 1)",
    "k <- 3000L",
    "cols <- list(stop_loss = rep(0.01, k), stop_trailing = rep(NA, k),",
    "  profit_target = rep(NA, k), max_duration = rep(0L, k), tick_size = rep(0, k),",
    "  entry = rep('close', k), entry_order = rep('market', k), entry_offset = rep(0, k),",
    "  entry_expiry = rep(1L, k), reenter = rep(FALSE, k), cooldown = rep(0L, k),",
    "  commission = rep(0, k), commission_fixed = rep(0, k),",
    "  slippage = rep(0, k), capital = rep(1, k), size = rep(1, k), size_type = rep('equity', k),",
    "  whole_units = rep(FALSE, k), relative = rep(TRUE, k))",
    "r <- tryCatch(vostrel:::sweep_batch_call(bars, trades, cols, seq_len(k),",
    "                list(periods_per_year = 252, threads = k)),",
    "  vostrel_error_threads = function(e) conditionMessage(e))",
    "ok <- vostrel:::sweep_batch_call(bars, trades, cols, 1:2, list(periods_per_year = 252, threads = 2L))",
    "writeLines(c(r, ok$trades), result)"
  ), "result", shell = "ulimit -v 3000000;")
  on.exit(stop_child(child), add = TRUE)
  expect_true(wait_for(child$paths[["result"]], 30), info = child_log(child))
  out <- readLines(child$paths[["result"]])
  expect_match(out[1L], "could not start its 3000 threads.*could not start thread")
  expect_identical(out[2:3], c("1", "1"))
})

test_that("chunks are sized by bars x sets, with at least one per worker", {
  sizes <- function(...) lengths(vostrel:::sweep_chunks(seq_len(10000), NULL, ...))
  expect_identical(sizes(2, 1000), c(5000L, 5000L))
  expect_identical(sizes(2, 1e6), rep(1000L, 10))
  expect_identical(sizes(Inf, 1e6), rep(1000L, 10))
  expect_identical(sizes(Inf, 100), 10000L)
  expect_identical(lengths(vostrel:::sweep_chunks(1:10, 4, 2, 1e9)), c(4L, 4L, 2L))
  # Native calls: about the same work whatever the bars.
  expect_identical(vostrel:::sweep_batch_piece(4L, 1e7), 20)
  expect_identical(vostrel:::sweep_batch_piece(1L, 1e3), 5e4)
})
