#' Threads of the native batch of level sets
#'
#' [sweep_backtest()] and [walk_forward()] play the rows of a grid that
#' share one trade list (rows that differ only in levels, tick, costs and
#' sizing) in one native call, spread over threads. This is the only place
#' the package runs threads; everything else runs on R's thread. The results
#' do not depend on the number of threads: every level set is computed by
#' one thread with the same code.
#'
#' The number of threads is the option `vostrel.threads` when it is set, and
#' otherwise every core available to the R session as
#' [parallelly::availableCores()] reports it (which follows `mc.cores`,
#' cgroups limits, job schedulers and `R_PARALLELLY_AVAILABLECORES_FALLBACK`),
#' and never more than `OMP_THREAD_LIMIT` when that is set. Inside a worker
#' of the \pkg{future} framework `availableCores()` reports that worker's
#' share (1 for the workers of `plan(multisession)`, `plan(multicore)` and
#' `plan(cluster)`, which is what future gives them), and the option is
#' capped by it there too, so that eight workers do not run eight threads
#' each. Inside a Slurm job the available cores are the CPUs Slurm gave the
#' job (`SLURM_CPUS_PER_TASK`), also when the job is a worker of
#' \pkg{future.batchtools}.
#'
#' The option takes one whole number from 1 to 1024 (`threads_cap`, the most
#' threads one batch starts); `Inf`, fractions, other types and larger
#' numbers are refused with an error of class `vostrel_error_argument` that
#' names the value. The threads are started for each batch and all have
#' ended when it returns, also when it is interrupted; a thread the system
#' cannot create stops the batch with an error of class
#' `vostrel_error_threads` rather than ending the R session.
#'
#' @param threads `NULL` to return the number in use; a whole number from 1
#'   to the available cores to set the option `vostrel.threads`; `NA` to
#'   remove the option and go back to the default.
#' @return The number of threads the next batch will use; invisibly when
#'   setting, the previous value of the option.
#' @export
#' @examples
#' vostrel_threads()
#' old <- vostrel_threads(1)
#' vostrel_threads()
#' options(vostrel.threads = old)
vostrel_threads <- function(threads = NULL) {
  call <- current_call()
  if (is.null(threads)) return(threads_in_use())
  old <- getOption("vostrel.threads")
  if (length(threads) == 1L && is.na(threads) && !is.nan(threads)) {
    options(vostrel.threads = NULL)
    return(invisible(old))
  }
  options(vostrel.threads = threads_check(threads, "threads", call))
  invisible(old)
}

# The cores this session may use: those of parallelly, within OMP_THREAD_LIMIT.
threads_available <- function() {
  cores <- threads_parallelly_cores()
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (length(limit) == 1L && !is.na(limit) && limit >= 1L) cores <- min(cores, limit)
  max(1L, min(cores, threads_cap))
}

# parallelly::availableCores(). Its count of the CPUs in /proc/self/status
# expands their list with Slurm's `scontrol` when that is installed, and on a
# machine whose Slurm client has no cluster to ask that fails with a warning
# on every session's first call. Outside a Slurm job (no SLURM_JOB_ID) the
# list is expanded by parallelly's own parser instead, which counts the same
# CPUs without running `scontrol`; inside one, parallelly runs as it is, and
# its Slurm method still reads the job's SLURM_CPUS_PER_TASK.
threads_parallelly_cores <- function() {
  if (!nzchar(Sys.getenv("SLURM_JOB_ID"))) {
    old <- options(parallelly.slurm_expand_nodelist.manual = TRUE)
    on.exit(options(old))
  }
  as.integer(parallelly::availableCores())
}

# The most threads one batch starts, whatever the option or the cores.
threads_cap <- 1024L

# A number of threads from 1 to the available cores.
threads_check <- function(threads, arg, call = caller_call()) {
  cores <- threads_available()
  if (length(threads) != 1L || !is_plain_number(threads) || is.logical(threads) ||
      is.na(threads) || threads != trunc(threads) || threads < 1 || threads > cores) {
    abort_argument(arg, sprintf("one whole number from 1 to the %d available cores", cores),
                   describe(threads), call)
  }
  as.integer(threads)
}

# The threads of the next batch: the option (capped by the cores available
# here, which inside a future worker is its share), or all of those cores.
# A bad option is reported by its name.
threads_in_use <- function(call = caller_call()) {
  opt <- getOption("vostrel.threads")
  cores <- threads_available()
  if (is.null(opt)) return(cores)
  if (length(opt) != 1L || !is_plain_number(opt) || is.logical(opt) || is.na(opt) ||
      opt != trunc(opt) || opt < 1 || opt > threads_cap) {
    abort_argument("options(vostrel.threads)",
                   sprintf("one whole number from 1 to %d", threads_cap), describe(opt), call)
  }
  min(as.integer(opt), cores)
}
