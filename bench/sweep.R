# A sweep of 1,000 stop and target distances (40 stops times 25 targets) over
# one moving-average strategy on 1e5 bars: the median time sequentially and on
# two local workers, the speed-up, and the time per parameter set against one
# backtest() call. Only levels vary, so the strategy runs once and each set
# costs the exit simulation and the returns. Run with `make bench` or
# `Rscript bench/sweep.R` against an installed vostrel.
suppressPackageStartupMessages({
  library(vostrel)
  library(future)
})

# Run from the package's root (as `make bench` does): the bars are those of
# the tests, a slowly mean-reverting walk that stays near 100 at any size.
source(file.path("tests", "testthat", "helper-bars.R"))

# Long above the 50-bar average, short below it.
crossover <- function(ohlc, n = 50) {
  close <- ohlc[, 4]
  avg <- stats::filter(close, rep(1 / n, n), sides = 1)
  ifelse(is.na(avg), 0, sign(close - avg))
}

median_of <- function(times, f) {
  stats::median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 1))
}

# The time of one call of `f`, from loops of `calls` calls, so that the
# garbage collection a sweep pays for is paid here too.
per_call <- function(f, calls = 200, times = 3) {
  median_of(times, function() for (i in seq_len(calls)) f()) / calls
}

n <- 1e5
ohlc <- make_bars(n, seed = 1, volatility = 0.002, half_life = 2000)
grid <- list(stop_loss = seq(0.002, 0.04, length.out = 40),
             profit_target = seq(0.004, 0.1, length.out = 25))
ind <- crossover(ohlc)
one <- function() backtest(ohlc, ind, stop_loss = 0.01, profit_target = 0.02, tick_size = 0.01)
one_stats <- function() backtest_stats(one())
m <- nrow(one()$trades)
sweep <- function() sweep_backtest(ohlc, crossover, grid, tick_size = 0.01)

# What one row of the sweep replaces: a backtest() call, and the same with
# the statistics the sweep reports for it.
one_s <- per_call(one)
stats_s <- per_call(one_stats)
plan(sequential)
seq_s <- median_of(5, sweep)
# What two workers give on this machine at this moment for plain R work of
# about the same size, to read the sweep's speed-up against (other load on
# the machine lowers both).
plain <- function() {
  future.apply::future_lapply(1:8, function(i) {
    x <- stats::runif(2e6)
    for (k in 1:15) x <- sort(x)
    sum(x)
  }, future.seed = TRUE)
}
plain_seq <- median_of(3, plain)
plan(multisession, workers = 2)
invisible(sweep())  # start the workers and load the package on them
par_s <- median_of(5, sweep)
plain_par <- median_of(3, plain)
plan(sequential)

sets <- prod(lengths(grid))
cat(sprintf("sweep of %d parameter sets on %g bars (%d trades per set)\n", sets, n, m))
cat(sprintf("  one backtest() call:                        %7.2f ms\n", one_s * 1e3))
cat(sprintf("  one backtest() and backtest_stats() call:   %7.2f ms (x %d = %.2f s)\n",
            stats_s * 1e3, sets, stats_s * sets))
cat(sprintf("  sweep, sequential (median of 5): %7.2f s  (%.2f ms per set: %.2fx one backtest(), %.2fx with its statistics)\n",
            seq_s, seq_s / sets * 1e3, seq_s / sets / one_s, seq_s / sets / stats_s))
cat(sprintf("  sweep, 2 workers (median of 5):  %7.2f s  (%.2f ms per set)\n",
            par_s, par_s / sets * 1e3))
cat(sprintf("  speed-up with 2 workers:         %7.2fx (plain R work on this machine: %.2fx)\n",
            seq_s / par_s, plain_seq / plain_par))
cat(sprintf("  goals: sequential sweep <= 1.3x the sum of its backtests with their statistics (%s), 2 workers >= 1.7x (%s)\n",
            if (seq_s <= 1.3 * stats_s * sets) "met" else "NOT met",
            if (seq_s / par_s >= 1.7) "met" else "NOT met"))
