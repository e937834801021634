# Sweeps through a real Slurm cluster (tools/slurm.sh starts a one-node one;
# .ci/run does so before the tests). The plan submits each chunk as a job
# with the package's template.

skip_unless_slurm <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("batchtools")
  skip_if(nzchar(Sys.getenv("VOSTREL_VALGRIND")), "Slurm jobs run outside valgrind")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")),
          "Slurm jobs run without the preloaded sanitizer runtime a sanitized build needs")
  if (!nzchar(Sys.which("sbatch"))) {
    skip("no Slurm here: sbatch is not installed (Debian: slurm-client; tools/slurm.sh start)")
  }
  state <- suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = FALSE))
  if (!any(state %in% c("idle", "mix", "alloc"))) {
    skip("no Slurm cluster answers sinfo (start one with tools/slurm.sh start, export SLURM_CONF)")
  }
}

bars <- do.call(make_bars, c(list(300, seed = 5), sweep_test_bars_args))

# Runs `code` with a Slurm plan of jobs of `cpus` CPUs and puts the old plan
# back; the registries go to a temporary folder.
with_slurm <- function(code, cpus = 2L) {
  if (!nzchar(Sys.getenv("USER"))) {
    # batchtools lists the user's jobs with squeue --user=$USER.
    Sys.setenv(USER = Sys.info()[["user"]])
    on.exit(Sys.unsetenv("USER"), add = TRUE)
  }
  cache <- tempfile("vostrel-slurm-registry")
  dir.create(cache)
  old_cache <- options(future.cache.path = cache)
  on.exit(options(old_cache), add = TRUE)
  on.exit(unlink(cache, recursive = TRUE), add = TRUE)
  # future reads the arguments of batchtools_custom(), which takes `...`
  # only, as unknown and says so; they do reach the backend.
  old <- suppressWarnings(future::plan(future.batchtools::batchtools_custom,
                      cluster.functions = batchtools::makeClusterFunctionsSlurm(
                        vostrel_slurm_template(), scheduler.latency = 0.1, fs.latency = 0),
                      resources = list(cpus = cpus, walltime = 300)))
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

test_that("sweeps and walk-forward tests on Slurm jobs equal those of plan(sequential)", {
  skip_unless_slurm()
  seen <- tempfile("vostrel-slurm-jobs")
  dir.create(seen)
  on.exit(unlink(seen, recursive = TRUE), add = TRUE)
  # Records, per call, the job it ran in and the threads the batch takes there.
  recorded <- function(ohlc, n) {
    writeLines(c(Sys.getenv("SLURM_JOB_ID"), vostrel::vostrel_threads()),
               file.path(seen, sprintf("%d-%s", Sys.getpid(), n)))
    sweep_test_strategy(ohlc, n, short = TRUE)
  }
  grid <- list(n = c(5, 10, 20), stop_loss = c(0.01, 0.03, NA), profit_target = c(0.02, NA))
  sweep_on <- function() {
    set.seed(3)
    sweep_backtest(bars, recorded, grid, commission = 1e-3, chunk_size = 6)
  }
  reference <- with_plan(future::sequential, sweep_on())
  unlink(list.files(seen, full.names = TRUE))
  expect_identical(with_slurm(sweep_on()), reference, ignore_attr = "call")
  jobs <- lapply(list.files(seen, full.names = TRUE), readLines)
  ids <- vapply(jobs, `[[`, "", 1L)
  # Three chunks of 6 rows, one strategy group each: three jobs.
  expect_length(unique(ids), 3L)
  expect_true(all(grepl("^[0-9]+$", ids)))
  # The job's CPUs, not the one core future gives a worker.
  expect_identical(unique(vapply(jobs, `[[`, "", 2L)), "2")

  walk <- function() {
    walk_forward(bars, sweep_test_strategy, list(n = c(5, 10), stop_loss = c(0.01, NA)),
                 train = 150, test = 75)
  }
  expect_identical(with_slurm(walk(), cpus = 1L), with_plan(future::sequential, walk()),
                   ignore_attr = "call")
})
