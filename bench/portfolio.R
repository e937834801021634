# backtest_portfolio() on a large universe against what it replaces.
#
# 1. 100 instruments of 1e5 bars each, price-like bars, a trade every 20
#    bars with a 1 % trailing stop, a 2 % target, a 0.01 tick, next-open
#    fills, a commission and slippage: the portfolio with one account per
#    instrument (cash_sharing = FALSE) and with shared cash (TRUE), each
#    against the 100 separate backtest() calls with capital / 100 that the
#    first one equals. Goal: at most 1.3 times the separate calls, both.
# 2. The same with 1000 instruments. Goal: at most 1.5 times the separate
#    calls in time, and at most 1.5 times their peak memory.
# 3. 500 instruments of 2,500 daily bars (ten years) on one calendar, with
#    shared cash. Goal: under 0.5 s.
# Ratios are medians of interleaved runs (bench/_interleave.R), all in this
# one process. The peak memory of each 1000-instrument run is measured in a
# fresh R process of its own (this script run again with `--memory
# <case>`): the universe is built, the heap collected and the kernel's peak
# (VmHWM) reset to the memory in use (through /proc/self/clear_refs), so
# that the peak after the run is the run's own on top of its inputs, as
# bench/backtest.R measures backtest(). A run's result is kept until the
# peak is read, as a caller keeps it.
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
  names(bars) <- sprintf("I%04d", seq_len(k))
  cycle <- rep(c(1, 0), each = 10)
  ind <- lapply(seq_len(k), function(i) rep(cycle, length.out = n + 20)[(i %% 20) + seq_len(n)])
  names(ind) <- names(bars)
  list(bars = bars, ind = ind)
}

levels <- list(stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01,
               entry = "next_open", commission = 5e-4, slippage = 1e-4)

# The separate calls keep nothing but the last result, as a loop that
# reads one figure of each would.
run_separate <- function(u, capital) {
  k <- length(u$bars)
  for (s in names(u$bars)) {
    bt <- do.call(backtest, c(list(u$bars[[s]], u$ind[[s]], capital = capital / k), levels))
  }
  bt
}

# Separate accounts borrow what the fees of an entry of all the equity
# need, as backtest() does, so that they do the separate calls' work
# exactly; shared cash cuts entries to the cash free (the default).
run_portfolio <- function(u, capital, sharing) {
  do.call(backtest_portfolio, c(list(u$bars, u$ind, capital = capital, cash_sharing = sharing,
                                     cash_limit = if (sharing) "cut" else "borrow"), levels))
}

runs <- list(separate = function(u) run_separate(u, 100),
             apart = function(u) run_portfolio(u, 100, FALSE),
             shared = function(u) run_portfolio(u, 100, TRUE))

# The child process: build the universe, reset the peak, run one case and
# print the resident memory with the inputs, the peak during the run (MB)
# and the run's seconds as one line.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[[1]] == "--memory") {
  status <- function(field) {
    line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  u <- universe(as.integer(args[[3]]), 1e5)
  invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  inputs <- status("VmRSS")
  t <- system.time(res <- runs[[args[[2]]]](u))[["elapsed"]]
  cat(sprintf("%.1f %.1f %.2f\n", inputs, status("VmHWM"), t))
  quit(save = "no")
}

memory <- function(case, k) {
  if (!file.exists("/proc/self/status")) return(rep(NA_real_, 3))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(file.path("bench", "portfolio.R")), "--memory", case, k),
                 stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

# Times of the three runs on k instruments of 1e5 bars, interleaved.
timed <- function(k, rounds) {
  u <- universe(k, 1e5)
  # The first account of the portfolio is the first backtest, as a check
  # that the two sides do the same work.
  one <- do.call(backtest, c(list(u$bars[[1]], u$ind[[1]], capital = 100 / k), levels))
  apart <- run_portfolio(u, 100, FALSE)
  stopifnot(isTRUE(all.equal(apart$trades[apart$trades$Symbol == names(u$bars)[1], -1],
                             one$trades, check.attributes = FALSE)))
  trades <- nrow(apart$trades)
  rm(apart)
  t <- interleave(alist(separate = runs$separate(u), apart = runs$apart(u),
                        shared = runs$shared(u)), rounds = rounds)
  data.frame(instruments = k, trades = trades, separate_s = signif(t[["separate"]], 3),
             apart_s = signif(t[["apart"]], 3), shared_s = signif(t[["shared"]], 3),
             apart_ratio = round(t[["apart"]] / t[["separate"]], 2),
             shared_ratio = round(t[["shared"]] / t[["separate"]], 2))
}

set.seed(42)
res <- rbind(timed(100, 7), timed(1000, 3))
invisible(gc())

daily <- universe(500, 2500, as.Date("2015-01-01"))
t_daily <- interleave(alist(shared = run_portfolio(daily, 1e6, TRUE)), rounds = 11)
rm(daily)
invisible(gc())

mem <- t(vapply(names(runs), memory, numeric(3), k = 1000))
colnames(mem) <- c("inputs_mb", "peak_mb", "seconds")
mem <- cbind(mem, run_mb = mem[, "peak_mb"] - mem[, "inputs_mb"])
# The memory goal compares the peaks of the runs on the same inputs: the
# separate calls' own share is next to nothing (their series are made only
# when read), so a ratio of the own shares would say nothing.

cat("backtest_portfolio() against k separate backtest() calls, 1e5 bars each, a trade every",
    "20 bars, trailing stop, target, tick, next-open fills, commission and slippage\n\n")
print(res, row.names = FALSE)
cat(sprintf("\n500 instruments x 2,500 daily bars, shared cash: %.3f s\n", t_daily[["shared"]]))
cat("\n1000 x 1e5 in a fresh process each (MB): resident with the universe built, the peak",
    "during the run, and the run's own share\n")
print(round(mem, 2))
at <- function(k, col) res[[col]][res$instruments == k]
cat(sprintf(paste0(
  "\nGoals: at 100 x 1e5 at most 1.3x the separate calls (%.2fx apart, %.2fx shared);",
  " at 1000 x 1e5 at most 1.5x in time (%.2fx, %.2fx) and in memory (%.2fx, %.2fx);",
  " 500 x 2,500 under 0.5 s (%.3f s)\n"),
  at(100, "apart_ratio"), at(100, "shared_ratio"), at(1000, "apart_ratio"),
  at(1000, "shared_ratio"), mem["apart", "peak_mb"] / mem["separate", "peak_mb"],
  mem["shared", "peak_mb"] / mem["separate", "peak_mb"], t_daily[["shared"]]))
