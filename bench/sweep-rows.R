# The level sweeps of the speed table, side by side in one interleaved run
# (bench/_interleave.R), on price-like bars: 1e5 bars near 100 moving 0.2 %
# a bar on a cent tick, a trade every 20 bars (12 bars long, long and short
# in turn), next-open fills, small costs, trailing stops times targets
# around 1 % and 2 %.
#
# - A 1,000-set sweep, batch on 1 thread against the per-row path
#   (`options(vostrel.sweep_batch = FALSE)`): goal >= 6x.
# - The same on 8 threads: the parallel efficiency of the whole
#   sweep_backtest() call, t(1 thread) / (8 t(8 threads)), goal >= 85 %; and
#   of the native calls alone, timed inside the same runs.
# - 100,000 sets on 8 threads: goal <= 8 s.
#
# The goals on 8 threads need 8 idle cores: the load average before and
# after is printed with the cores it leaves idle.
#
# Run from the package's root with `Rscript bench/sweep-rows.R` against an
# installed vostrel.
suppressPackageStartupMessages(library(vostrel))
source(file.path("tests", "testthat", "helper-bars.R"))
source(file.path("bench", "_interleave.R"))

idle <- function() {
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  cores <- parallel::detectCores()
  sprintf("load average %.2f on %d cores: about %d idle", load, cores,
          max(0L, floor(cores - load)))
}
cat("before:", idle(), "\n")

n <- 1e5
ohlc <- make_bars(n, seed = 1, volatility = 0.002, half_life = 2000, tick = 0.01)
# A trade every 20 bars, 12 bars long unless a level closes it, long and
# short in turn.
every_20 <- function(ohlc) {
  bar <- seq_len(nrow(ohlc)) - 1L
  ifelse(bar %% 20L < 12L, ifelse((bar %/% 20L) %% 2L == 0L, 1, -1), 0)
}
grid <- list(stop_trailing = seq(0.005, 0.02, length.out = 40),
             profit_target = seq(0.01, 0.04, length.out = 25))
big_grid <- list(stop_trailing = seq(0.005, 0.02, length.out = 400),
                 profit_target = seq(0.01, 0.04, length.out = 250))
sweep <- function(g) {
  sweep_backtest(ohlc, every_20, g, tick_size = 0.01, entry = "next_open",
                 commission = 2e-4, slippage = 1e-4)
}
threads <- min(8L, vostrel_threads())

# The seconds spent in the native batch calls, summed over the runs of each
# way, to read the efficiency of the calls alone beside that of the whole
# sweep.
native <- new.env()
native$way <- NULL
native$seconds <- c(batch_1 = 0, batch_threads = 0)
ns <- asNamespace("vostrel")
invisible(utils::capture.output(suppressMessages(trace("sweep_batch_call", where = ns, print = FALSE,
  tracer = quote(assign("t0", proc.time()[["elapsed"]], envir = .vostrel_bench_native)),
  exit = quote(if (!is.null(.vostrel_bench_native$way)) {
    w <- .vostrel_bench_native$way
    .vostrel_bench_native$seconds[[w]] <- .vostrel_bench_native$seconds[[w]] +
      proc.time()[["elapsed"]] - .vostrel_bench_native$t0
  })))))
assign(".vostrel_bench_native", native, envir = globalenv())

run <- function(threads, batch, g = grid, way = NULL) {
  options(vostrel.threads = threads, vostrel.sweep_batch = if (!batch) FALSE)
  native$way <- way
  on.exit({
    options(vostrel.threads = NULL, vostrel.sweep_batch = NULL)
    native$way <- NULL
  })
  sweep(g)
}

strip <- function(x) {
  attr(x, "call") <- NULL
  x
}
ref <- strip(run(1L, TRUE))
same <- c(per_row = identical(strip(run(1L, FALSE)), ref),
          threads = identical(strip(run(threads, TRUE)), ref))

rounds <- 7L
set.seed(42)
t <- interleave(alist(
  per_row = run(1L, FALSE),
  batch_1 = run(1L, TRUE, way = "batch_1"),
  batch_threads = run(threads, TRUE, way = "batch_threads")
), rounds = rounds)
big_s <- interleave(alist(big = run(threads, TRUE, big_grid)), rounds = 3L)[["big"]]
cat("after: ", idle(), "\n")

bt <- backtest(ohlc, every_20(ohlc), stop_trailing = 0.01, profit_target = 0.02,
               tick_size = 0.01, entry = "next_open", commission = 2e-4, slippage = 1e-4)
st <- backtest_stats(bt)
sets <- prod(lengths(grid))
met <- function(ok) if (ok) "met" else "NOT met"
cat(sprintf("%d trailing stops x targets on %g bars: %d trades, exposure %.0f %%; batch on %d threads\n",
            sets, n, st$trades, 100 * st$exposure, threads))
cat(sprintf("  per-row path:         %7.3f s  (%.2f ms a set)\n", t[["per_row"]], t[["per_row"]] / sets * 1e3))
cat(sprintf("  batch, 1 thread:      %7.3f s  (%.2f ms a set; native calls %.3f s)\n", t[["batch_1"]],
            t[["batch_1"]] / sets * 1e3, native$seconds[["batch_1"]] / rounds))
cat(sprintf("  batch, %d threads:     %7.3f s  (native calls %.3f s)\n", threads, t[["batch_threads"]],
            native$seconds[["batch_threads"]] / rounds))
cat(sprintf("  (medians of %d interleaved rounds; native calls: mean per round; identical every way: %s)\n",
            rounds, if (all(same)) "yes" else paste("NO:", paste(names(same)[!same], collapse = ", "))))
r1 <- t[["per_row"]] / t[["batch_1"]]
eff <- t[["batch_1"]] / (threads * t[["batch_threads"]])
eff_native <- native$seconds[["batch_1"]] / (threads * native$seconds[["batch_threads"]])
cat(sprintf("  batch on 1 thread against the per-row path:      %6.2fx (goal >= 6x: %s)\n", r1, met(r1 >= 6)))
cat(sprintf("  parallel efficiency on %d threads, whole sweep:   %5.1f %% (goal >= 85 %%: %s); native calls alone %.1f %%\n",
            threads, 100 * eff, met(eff >= 0.85), 100 * eff_native))
big_sets <- prod(lengths(big_grid))
cat(sprintf("%d sets on %g bars, batch on %d threads: %.2f s, %.0f sets a second (median of 3; goal <= 8 s: %s)\n",
            big_sets, n, threads, big_s, big_sets / big_s, met(big_s <= 8)))
if (threads < 8L) cat("  (fewer than 8 cores here: the goals for 8 are read on", threads, "threads)\n")
