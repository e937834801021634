# backtest_portfolio() on a large universe against what it replaces.
#
# 1. 100 instruments of 1e5 bars each, a trade every 20 bars with a
#    trailing stop, a target, a tick, a commission and slippage: the
#    portfolio with one account per instrument (cash_sharing = FALSE) and
#    with shared cash (TRUE), each against the 100 separate backtest() calls
#    with capital / 100 that the first one equals. Goal: at most 1.5 times
#    the separate calls. Ratios are medians of interleaved runs
#    (bench/_interleave.R).
# 2. 500 instruments of 2,500 daily bars (ten years) on one calendar, with
#    shared cash. Goal: under 0.5 s.
# The peak memory of each run is measured in a fresh R process of its own
# (this script run again with `--memory <case>`): the process's peak
# resident memory (VmHWM, which sees the native ledger's buffers too) and
# R's own peak of vector heap (gc "max used"), both before and after the
# run, so that the run's own share can be read off.
# Run from the package's root with `make bench` or `Rscript bench/portfolio.R`.
suppressPackageStartupMessages(library(vostrel))
source(file.path("tests", "testthat", "helper-bars.R"))
source(file.path("bench", "_interleave.R"))

# `k` instruments of `n` bars, each its own seed; with `dates` the bars are
# data frames with a Date column, else plain matrices (no times: the bars
# are taken to be on the same times). A trade every 20 bars, each
# instrument's cycle shifted so that the entries are spread over time.
universe <- function(k, n, dates = NULL) {
  bars <- lapply(seq_len(k), function(i) {
    make_bars(n, seed = i, volatility = 0.002, half_life = 2000,
              shape = if (is.null(dates)) "matrix" else "data.frame", dates = dates)
  })
  names(bars) <- sprintf("I%03d", seq_len(k))
  cycle <- rep(c(1, 0), each = 10)
  ind <- lapply(seq_len(k), function(i) rep(cycle, length.out = n + 20)[(i %% 20) + seq_len(n)])
  names(ind) <- names(bars)
  list(bars = bars, ind = ind)
}

levels <- list(stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01,
               commission = 5e-4, slippage = 1e-4)

run_separate <- function(u, capital) {
  k <- length(u$bars)
  for (s in names(u$bars)) {
    do.call(backtest, c(list(u$bars[[s]], u$ind[[s]], capital = capital / k), levels))
  }
}

# Separate accounts borrow what the fees of an entry of all the equity
# need, as backtest() does, so that they do the separate calls' work
# exactly; shared cash cuts entries to the cash free (the default).
run_portfolio <- function(u, capital, sharing) {
  do.call(backtest_portfolio, c(list(u$bars, u$ind, capital = capital, cash_sharing = sharing,
                                     cash_limit = if (sharing) "cut" else "borrow"), levels))
}

cases <- list(
  large_separate = list(k = 100, n = 1e5, run = function(u) run_separate(u, 100)),
  large_apart = list(k = 100, n = 1e5, run = function(u) run_portfolio(u, 100, FALSE)),
  large_shared = list(k = 100, n = 1e5, run = function(u) run_portfolio(u, 100, TRUE)),
  daily_shared = list(k = 500, n = 2500, dates = as.Date("2015-01-01"),
                      run = function(u) run_portfolio(u, 1e6, TRUE))
)

# The child process: build the case's universe, then run it once, and
# print the peaks as one line of numbers (MB).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[[1]] == "--memory") {
  case <- cases[[args[[2]]]]
  hwm <- function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  heap <- function() sum(gc()[, "max used"] * c(56, 8)) / 2^20
  u <- universe(case$k, case$n, case$dates)
  invisible(gc(reset = TRUE))
  before <- c(hwm(), heap())
  invisible(gc(reset = TRUE))
  case$run(u)
  after <- c(hwm(), heap())
  cat(sprintf("%.1f %.1f %.1f %.1f\n", before[1], before[2], after[1], after[2]))
  quit(save = "no")
}

memory <- function(name) {
  if (!file.exists("/proc/self/status")) return(rep(NA_real_, 4))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(file.path("bench", "portfolio.R")), "--memory", name),
                 stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

set.seed(42)
large <- universe(100, 1e5)
# The first account of the portfolio is the first backtest, as a check
# that the two sides do the same work.
one <- do.call(backtest, c(list(large$bars[[1]], large$ind[[1]], capital = 1), levels))
apart <- run_portfolio(large, 100, FALSE)
stopifnot(isTRUE(all.equal(apart$trades[apart$trades$Symbol == "I001", -1], one$trades,
                           check.attributes = FALSE)))
t_large <- interleave(alist(
  separate = run_separate(large, 100),
  apart = run_portfolio(large, 100, FALSE),
  shared = run_portfolio(large, 100, TRUE)
), rounds = 7)
trades <- nrow(apart$trades)
rm(large, apart)
invisible(gc())

daily <- universe(500, 2500, as.Date("2015-01-01"))
t_daily <- interleave(alist(shared = run_portfolio(daily, 1e6, TRUE)), rounds = 11)
rm(daily)
invisible(gc())

mem <- t(vapply(names(cases), memory, numeric(4)))
colnames(mem) <- c("rss_before", "heap_before", "rss_peak", "heap_peak")

cat("backtest_portfolio(), 100 instruments x 1e5 bars, a trade every 20 bars,",
    "trailing stop, target, tick, commission and slippage\n")
cat(sprintf("  %d trades in all\n", trades))
res <- data.frame(
  run = c("100 separate backtest()", "portfolio, cash_sharing = FALSE",
          "portfolio, cash_sharing = TRUE"),
  seconds = signif(t_large[c("separate", "apart", "shared")], 3),
  ratio = round(t_large[c("separate", "apart", "shared")] / t_large[["separate"]], 2)
)
print(res, row.names = FALSE)
cat(sprintf("\n500 instruments x 2,500 daily bars, shared cash: %.3f s\n", t_daily[["shared"]]))
cat("\nPeak memory (MB) in a fresh process: resident (VmHWM) and R vector heap,",
    "after building the bars and after the run\n")
print(round(mem, 1))
cat(sprintf(
  "\nGoals: at most 1.5x the separate backtests (%.2fx apart, %.2fx shared); 500 x 2,500 under 0.5 s (%.3f s)\n",
  t_large[["apart"]] / t_large[["separate"]], t_large[["shared"]] / t_large[["separate"]],
  t_daily[["shared"]]))
