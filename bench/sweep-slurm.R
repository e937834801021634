# A sweep of 10,000 parameter sets run as Slurm jobs, against the same sweep
# on plan(sequential): the time, the number of jobs, and that the results
# are identical. Needs a cluster: `tools/slurm.sh start` and
# `eval "$(tools/slurm.sh env)"` (as root); skipped without one.
suppressMessages(library(vostrel))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
state <- if (nzchar(Sys.which("sinfo"))) {
  suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = FALSE))
}
if (!have("future.batchtools") || !any(state %in% c("idle", "mix", "alloc"))) {
  cat("sweep-slurm: no Slurm cluster answers (tools/slurm.sh start); skipped\n")
  quit(status = 0)
}
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])

# Long while the close is above its moving average of n bars.
above_average <- function(ohlc, n) {
  avg <- as.numeric(stats::filter(ohlc$Close, rep(1 / n, n), sides = 1))
  as.numeric(!is.na(avg) & ohlc$Close > avg)
}
grid <- list(n = seq(10, 100, by = 10), stop_loss = seq(0.005, 0.1, length.out = 40),
             profit_target = seq(0.01, 0.25, length.out = 25))
sets <- prod(lengths(grid))

jobs_since <- function(first) {
  ids <- suppressWarnings(system2("squeue", c("-h", "-t", "all", "-o", "%i"), stdout = TRUE))
  sum(as.integer(ids) >= first)
}
next_job <- function() {
  ids <- suppressWarnings(system2("squeue", c("-h", "-t", "all", "-o", "%i"), stdout = TRUE))
  if (length(ids)) max(as.integer(ids)) + 1L else 1L
}
run <- function(chunk_size = NULL) {
  set.seed(1)
  sweep_backtest(aapl, above_average, grid, tick_size = 0.01, chunk_size = chunk_size)
}

future::plan(future::sequential)
t_seq <- system.time(reference <- run())[["elapsed"]]
cat(sprintf("sequential: %d sets in %.2f s\n", sets, t_seq))

suppressWarnings(future::plan(future.batchtools::batchtools_custom,
  cluster.functions = batchtools::makeClusterFunctionsSlurm(
    vostrel_slurm_template(), scheduler.latency = 0.1, fs.latency = 0),
  resources = list(cpus = 2, walltime = 600)))
for (chunk_size in list(NULL, 1000)) {
  first <- next_job()
  t <- system.time(sw <- run(chunk_size))[["elapsed"]]
  attr(sw, "call") <- attr(reference, "call")
  cat(sprintf("slurm, chunk_size = %s: %d sets in %.2f s, %d jobs, identical to sequential: %s\n",
              if (is.null(chunk_size)) "NULL" else chunk_size, sets, t, jobs_since(first),
              identical(sw, reference)))
}
future::plan(future::sequential)
