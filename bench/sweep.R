# Sweeps of trailing stops times targets over one moving-average strategy on
# 1e5 bars, where only levels vary: the strategy runs once and every set
# costs its exit simulation and its statistics.
#
# First 1,000 sets (40 trailing stops times 25 targets), four ways, in one
# interleaved run (bench/_interleave.R): the per-row path on one core (what
# a sweep did before the native batch, `options(vostrel.sweep_batch =
# FALSE)`), the batch on one thread, the batch on the default threads
# capped at 8, and the per-row path on 8 local worker sessions. The ratios
# are read against the goals: the batch on 1 thread at least 6 times the
# per-row path, a parallel efficiency of the whole call on 8 threads of at
# least 85 %. Then 100,000 sets (400 times 250) on the default threads
# capped at 8: the time (goal: 8 s at most), the sets per second and how
# often the progress bar moved. bench/sweep-rows.R measures the same goals
# on the strategy of the speed table, with the native calls timed apart.
#
# Run from the package's root with `make bench` or `Rscript bench/sweep.R`
# against an installed vostrel.
suppressPackageStartupMessages({
  library(vostrel)
  library(future)
})
source(file.path("tests", "testthat", "helper-bars.R"))
source(file.path("bench", "_interleave.R"))

# Long above the 50-bar average, short below it: a trade every dozen bars.
crossover <- function(ohlc, n = 50) {
  close <- ohlc[, 4]
  avg <- stats::filter(close, rep(1 / n, n), sides = 1)
  ifelse(is.na(avg), 0, sign(close - avg))
}

n <- 1e5
# A price near 100 moving 0.2 % a bar, on a cent tick.
ohlc <- make_bars(n, seed = 1, volatility = 0.002, half_life = 2000, tick = 0.01)
grid <- list(stop_trailing = seq(0.002, 0.04, length.out = 40),
             profit_target = seq(0.004, 0.1, length.out = 25))
big_grid <- list(stop_trailing = seq(0.002, 0.04, length.out = 400),
                 profit_target = seq(0.004, 0.1, length.out = 250))
sweep <- function(g = grid) sweep_backtest(ohlc, crossover, g, tick_size = 0.01)

options(vostrel.threads = NULL, vostrel.sweep_batch = NULL)
available <- vostrel_threads()
threads <- min(8L, available)
workers <- 8L

# The worker sessions of plan(multisession), started once and kept across
# the changes of plan between the runs (plan() only stops the workers it
# started itself).
cl <- parallelly::makeClusterPSOCK(workers)
invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(vostrel))))

# A sweep under one plan, one thread setting and one path; `batch = FALSE`
# is what the per-row path is switched on with. The option is read in this
# session and travels to the workers with the sweep, so that it holds there.
run <- function(plan_of, threads, batch, g = grid) {
  options(vostrel.threads = threads, vostrel.sweep_batch = if (!batch) FALSE)
  on.exit(options(vostrel.threads = NULL, vostrel.sweep_batch = NULL))
  if (plan_of == "workers") plan(cluster, workers = cl) else plan(sequential)
  on.exit(plan(sequential), add = TRUE)
  sweep(g)
}

# The workers really take the per-row path: count, in each worker, the
# native batch calls and the rows played one by one, over one sweep each way.
count_paths <- function(batch) {
  invisible(parallel::clusterEvalQ(cl, {
    ns <- asNamespace("vostrel")
    counts <- new.env()
    counts$batch <- 0
    counts$rows <- 0
    utils::capture.output({
      trace("sweep_batch_call", where = ns, print = FALSE,
            tracer = bquote(assign("batch", .(counts)$batch + 1, envir = .(counts))))
      trace("sweep_simulate", where = ns, print = FALSE,
            tracer = bquote(assign("rows", .(counts)$rows + 1, envir = .(counts))))
    })
    # Kept in an option: the futures leave the options as they found them,
    # not the global environment.
    options(vostrel_bench_counts = counts)
    NULL
  }))
  run("workers", NULL, batch, list(stop_trailing = c(0.01, 0.02), profit_target = 1:40 / 1000))
  seen <- parallel::clusterEvalQ(cl, {
    ns <- asNamespace("vostrel")
    utils::capture.output({
      untrace("sweep_batch_call", where = ns)
      untrace("sweep_simulate", where = ns)
    })
    counts <- getOption("vostrel_bench_counts")
    options(vostrel_bench_counts = NULL)
    c(batch = counts$batch, rows = counts$rows)
  })
  colSums(do.call(rbind, seen))
}
paths_off <- count_paths(batch = FALSE)
paths_on <- count_paths(batch = TRUE)

# The same figures every way (the recorded call aside).
strip <- function(x) {
  attr(x, "call") <- NULL
  x
}
ref <- strip(run("sequential", 1L, TRUE))
same <- c(per_row = identical(strip(run("sequential", NULL, FALSE)), ref),
          threads = identical(strip(run("sequential", threads, TRUE)), ref),
          workers = identical(strip(run("workers", NULL, FALSE)), ref))

set.seed(42)
t <- interleave(alist(
  per_row = run("sequential", NULL, FALSE),
  batch_1 = run("sequential", 1L, TRUE),
  batch_threads = run("sequential", threads, TRUE),
  per_row_workers = run("workers", NULL, FALSE)
), rounds = 7L)

# The big grid, with the progress bar's updates counted as they reach a
# handler.
options(progressr.enable = TRUE)
updates <- 0L
big_s <- system.time(progressr::with_progress(
  withCallingHandlers(big <- run("sequential", threads, TRUE, big_grid),
                      progression = function(p) {
                        if (identical(p$type, "update")) updates <<- updates + 1L
                      }),
  handlers = progressr::handler_void()
))[["elapsed"]]

sets <- prod(lengths(grid))
big_sets <- prod(lengths(big_grid))
trades <- nrow(backtest(ohlc, crossover(ohlc), stop_trailing = 0.01, tick_size = 0.01)$trades)
met <- function(ok) if (ok) "met" else "NOT met"
cat(sprintf("%d trailing stops x targets on %g bars, %d trades; %d cores available, batch on %d threads, %d workers\n",
            sets, n, trades, available, threads, workers))
cat(sprintf("  per-row path, sequential:       %7.2f s  (%.2f ms a set)\n", t[["per_row"]], t[["per_row"]] / sets * 1e3))
cat(sprintf("  batch, 1 thread:                %7.2f s  (%.2f ms a set)\n", t[["batch_1"]], t[["batch_1"]] / sets * 1e3))
cat(sprintf("  batch, %d threads:               %7.2f s\n", threads, t[["batch_threads"]]))
cat(sprintf("  per-row path, %d workers:        %7.2f s\n", workers, t[["per_row_workers"]]))
cat(sprintf("  (medians of 7 interleaved rounds; the figures are identical every way: %s)\n",
            if (all(same)) "yes" else paste("NO:", paste(names(same)[!same], collapse = ", "))))
cat(sprintf("  workers with the batch off: %g native batch calls, %g rows one by one (batch on: %g calls, %g rows)\n",
            paths_off[["batch"]], paths_off[["rows"]], paths_on[["batch"]], paths_on[["rows"]]))
r1 <- t[["per_row"]] / t[["batch_1"]]
r8 <- t[["per_row"]] / t[["batch_threads"]]
rw <- t[["per_row_workers"]] / t[["batch_threads"]]
eff <- t[["batch_1"]] / (threads * t[["batch_threads"]])
cat(sprintf("  batch on 1 thread against the per-row path:           %6.2fx (goal >= 6x: %s)\n", r1, met(r1 >= 6)))
cat(sprintf("  parallel efficiency of the batch on %d threads:        %5.1f %% (goal >= 85 %%: %s)\n",
            threads, 100 * eff, met(eff >= 0.85)))
cat(sprintf("  batch on %d threads against the per-row path:          %6.2fx\n", threads, r8))
cat(sprintf("  batch on %d threads against %d workers on the per-row path: %6.2fx\n",
            threads, workers, rw))
cat(sprintf("%d sets (%d x %d) on %g bars, batch on %d threads: %.1f s, %.0f sets a second (goal <= 8 s: %s)\n",
            big_sets, length(big_grid[[1]]), length(big_grid[[2]]), n, threads, big_s,
            big_sets / big_s, met(big_s <= 8)))
cat(sprintf("  the progress bar moved %d times (%d rows of results)\n", updates, nrow(big)))
if (threads < 8L) cat("  (fewer than 8 cores here: the goals for 8 are read on", threads, "threads)\n")
parallel::stopCluster(cl)
