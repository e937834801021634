#' Backtest a strategy over a grid of parameter sets
#'
#' Runs [backtest()] once for every row of `grid` and returns the
#' statistics of [backtest_stats()] for each, best first. The runs go
#' through the \pkg{future} framework, so the same call works sequentially,
#' on the cores of one machine or on a cluster: choose where with
#' [future::plan()] before the call (`plan(multisession)` for local cores,
#' `plan(cluster, workers = ...)` for other machines, or a scheduler through
#' the \pkg{future.batchtools} package). The rows are sent in chunks, so
#' that each worker receives many of them at once; random numbers drawn by
#' a strategy are reproducible whatever the plan (`future.seed = TRUE`).
#' A progress bar is signalled through \pkg{progressr}: it shows when
#' progress handlers are set, for example with
#' `progressr::handlers(global = TRUE)`, and is silent otherwise.
#'
#' @section Where the parameters go:
#' Each column of `grid` is a parameter. A column named like a level
#' argument of [backtest()] (`stop_loss`, `stop_trailing`, `profit_target`,
#' `max_duration`, `tick_size`, `min_long`, `max_long`, `min_short`,
#' `max_short`, `discard_overridden`, `relative`) goes to [backtest()] and
#' is not passed to `strategy`; every other column goes to `strategy`, which
#' must take it:
#' \itemize{
#'   \item A strategy written as `function(ohlc, params)` receives the
#'     other columns of its row as the named list `params`. When `params`
#'     has a default that is a named list, such as `params = list(n = 20)`,
#'     those names are the parameters the strategy takes (a name missing
#'     from `grid` takes its default value); without one, every column is
#'     passed.
#'   \item Any other strategy receives them as named arguments, as in
#'     `function(ohlc, fast = 10, slow = 50)`: every column must match one
#'     of its arguments (unless it has `...`), and every argument without a
#'     default must have a column.
#' }
#' A level can also be set for all rows in `...`, or by the strategy itself
#' when it returns `list(indicator = ..., stop_loss = ...)` (useful for
#' levels computed from the data, such as a stop from the volatility). Each
#' level may be set in one of these three places only.
#'
#' @section Only levels varying:
#' The strategy is called once for each distinct combination of its own
#' parameters, not once per row, and the trades are taken from its
#' indicator once for each combination of the holding-time limits. When
#' the grid varies only stops, trailing stops, targets and durations,
#' every row therefore costs only the simulation of the exits and the
#' returns. Such rows are played in batches by one native call each,
#' spread over the threads [vostrel_threads()] sets, and no per-bar vector
#' of theirs reaches R. Their figures are those of separate [backtest()] and
#' [backtest_stats()] calls: identical to the last bit where R sums in long
#' double (x86-64), and equal to a relative 1e-12 elsewhere, where the order
#' of a sum may differ. `options(vostrel.sweep_batch = FALSE)` plays every
#' row through [backtest()] instead.
#'
#' @section Portfolios:
#' When `ohlc` is a universe, a named list of bar data with one element per
#' instrument (as `bars` of [backtest_portfolio()] takes it), every row is a
#' [backtest_portfolio()] run. The strategy is called with the whole list
#' and returns the indicators, one per instrument, in any form
#' [backtest_portfolio()] takes as `indicators` (a list named by
#' instrument, a matrix with one column per instrument), or a list of them
#' as its element `indicator` and level arguments, which may be named by
#' instrument. The levels of the grid and of `...` apply to every
#' instrument; those not set keep the defaults of [backtest_portfolio()]
#' (shared cash, an equal share of the equity per instrument). The
#' statistics are those of the portfolio. The rows are played one by one:
#' the native batch of the level sets takes single instruments only.
#'
#' @section Objectives and constraints:
#' `metric` may be a function instead of a statistic's name. It is called
#' once, with a data frame of the statistics of all parameter sets (one row
#' per set, the columns of [backtest_stats()]; `NA` for the rows that
#' failed), and must return a numeric vector with one number per row:
#' higher is better (to prefer lower values, return them negated), and `NA`
#' marks a set without a value. Written with vectorised operations, as in
#' `function(s) s$sharpe - 2 * s$max_drawdown`, it also works on one row.
#' Its values are the column `objective` of the result, which is sorted by
#' it.
#'
#' `constraints` filters the sets: a bound `c(min = 20)` on `trades` keeps
#' the sets with at least 20 trades, `c(max = 0.25)` on `max_drawdown` those
#' that never lost more than 25 %; bounds on several statistics must all
#' hold. A function is called like an objective function and returns `TRUE`
#' for the sets that pass, one logical per row. A set whose statistic is
#' `NA`, or for which the function gives `NA`, fails. The result then has a
#' logical column `feasible`, and the sets that fail come after every set
#' that passes, whatever their metric: the first row is a set that passes
#' whenever one does. [walk_forward()] never chooses a set that fails.
#'
#' @section Rows that fail:
#' When the strategy or [backtest()] fails on some rows, the sweep goes on:
#' those rows get `NA` statistics and their error message in an `error`
#' column, and a warning names the first failing row with its parameters.
#' When every row fails, the sweep stops with that error.
#'
#' @section Stopping and resuming:
#' Ctrl-C stops a sweep on every plan: the chunks still running are
#' cancelled (on `plan(multisession)` and `plan(cluster)` their workers are
#' interrupted and free for the next sweep), nothing is retried, and the
#' interrupt reaches the caller, for example `tryCatch(interrupt = )`. The
#' native batch looks for it every few milliseconds. A worker that dies or
#' times out costs only its chunk, which is run once more; a worker that
#' cannot load vostrel stops the sweep with an error that says so. By
#' default each chunk is sized by its work, bars times parameter sets (about
#' 1e9, some seconds to a minute), with at least one chunk per worker
#' (except on a scheduler's plan, where each job costs seconds of its own).
#'
#' @section Checkpoints:
#' With `checkpoint = "dir"`, each finished chunk is written to the folder
#' `dir` (made when missing) as soon as it is collected. The same call run
#' again with the same folder reads those chunks and computes only the rows
#' missing, so that a sweep whose R session, job or machine was lost resumes
#' where it stopped, with the same result. The folder names its run by a
#' hash of the bars, the strategy's code, the grid, the fixed arguments
#' (`...`, `periods_per_year`) and the seed the sweep draws from the
#' session's generator: call [set.seed()] with the same value before both
#' runs. A folder of another run, or one holding other files, is refused
#' with an error of class `vostrel_error_checkpoint` and nothing in it is
#' written. Rows that failed because their worker died or timed out twice
#' are not kept, and are computed again.
#'
#' @param ohlc Bar prices, as for [backtest()]: a numeric matrix, a data
#'   frame or an xts/zoo object with open, high, low and close columns; or
#'   a universe of instruments, a named list of such bars (see
#'   "Portfolios"). It is passed to `strategy` as it is.
#' @param strategy A function of `ohlc` and the parameters of one row of
#'   `grid` (see below) that returns an indicator series for [backtest()],
#'   or a list with the indicator as its element `indicator` and any level
#'   arguments of [backtest()] as further elements.
#' @param grid The parameter sets: a data frame with one row per set, or a
#'   named list of values that is expanded into all their combinations with
#'   [expand.grid()].
#' @param ... Level arguments of [backtest()] that are the same for every
#'   row, such as `tick_size = 0.01`.
#' @param metric What the results are sorted by, best first: the name of a
#'   column of [backtest_stats()], or an objective function of the
#'   statistics (see "Objectives and constraints" below). By a column, highest
#'   first, except for the statistics where lower is better
#'   (`max_drawdown`, `annual_volatility` and the others its section
#'   "Directions" lists), lowest first. `"financing"`, the money each set's
#'   account paid in borrow fees and interest (see [backtest()]), sorts
#'   lowest first as well. Rows whose metric is `NA` come last.
#' @param constraints What a parameter set must achieve to be chosen:
#'   `NULL` (the default) for nothing, a named list of bounds on columns of
#'   [backtest_stats()], each `c(min = )`, `c(max = )` or both (for
#'   example `list(trades = c(min = 20), max_drawdown = c(max = 0.25))`),
#'   or a function of the statistics that gives `TRUE` or `FALSE` per row
#'   (see "Objectives and constraints" in [sweep_backtest()]).
#' @param chunk_size The number of rows sent to a worker at a time; `NULL`
#'   (the default) sizes the chunks by their work, bars times parameter
#'   sets, with at least one chunk per worker (see "Stopping and resuming"
#'   in [sweep_backtest()]).
#' @param timeout The seconds one chunk may take on its worker, counted from
#'   its start (for a scheduler, from its submission); `NULL` (the default)
#'   takes the option `vostrel.sweep_timeout`, and without it there is no
#'   limit. A chunk past it is treated like one whose worker died: its
#'   worker is stopped (killed when it runs on this machine), the chunk is
#'   run once more, and if it times out again its rows fail with the reason
#'   "timed out". The limit applies to workers in other processes: under
#'   `plan(sequential)` the chunk runs in the session itself.
#' @param checkpoint `NULL`, or the path of a folder that keeps every
#'   finished chunk (see "Checkpoints").
#' @param check_bars `TRUE` to refuse bars that cannot have happened, once
#'   for the whole grid, as [backtest()] does; `FALSE` to play them as they
#'   are.
#' @param periods_per_year Bars per year for the annualised statistics of
#'   every row; `NULL` reads it from the bar times, as [backtest()] does.
#' @return A data frame of class `vostrel_sweep`, one row per parameter set
#'   sorted by `metric`: the columns of `grid`, then those of
#'   [backtest_stats()], then `cancelled` (the entry orders each set
#'   cancelled unfilled, as `backtest()` counts them) when some set
#'   cancelled one, `financing` when some set has a `borrow_rate` or
#'   `cash_rate` above 0 or `metric` is `"financing"` (0 for the sets
#'   without a rate), then `objective` when `metric` is a function,
#'   `feasible` with `constraints`, and `error` if some rows failed. The row names are
#'   the rows' numbers in `grid`. Attributes record the metric, the
#'   parameter names, the number of bars and the call.
#' @seealso [walk_forward()] to test chosen parameters out of sample;
#'   [print()][print.vostrel_sweep()], [summary()][summary.vostrel_sweep()]
#'   and [plot()][plot.vostrel_sweep()]; `vignette("sweeps", package =
#'   "vostrel")`.
#' @export
#' @examplesIf requireNamespace("future.apply", quietly = TRUE) && requireNamespace("progressr", quietly = TRUE)
#' # Long while the close is above its moving average of n bars.
#' above_average <- function(ohlc, n = 20) {
#'   avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
#'   as.numeric(!is.na(avg) & ohlc$Close > avg)
#' }
#' sw <- sweep_backtest(aapl, above_average,
#'                      list(n = c(10, 20, 50), stop_loss = c(0.02, 0.05, NA)))
#' sw
#' summary(sw)
#' plot(sw)
#'
#' # The best return for the drawdown, among the sets with at least 20 trades.
#' sw <- sweep_backtest(aapl, above_average, list(n = c(5, 10, 20, 50)),
#'                      metric = function(s) s$total_return / s$max_drawdown,
#'                      constraints = list(trades = c(min = 20)))
#' sw
#'
#' \dontrun{
#' # The same sweep on two local cores, with a progress bar:
#' future::plan(future::multisession, workers = 2)
#' progressr::handlers(global = TRUE)
#' sw <- sweep_backtest(aapl, above_average,
#'                      list(n = 5:100, stop_loss = seq(0.01, 0.10, by = 0.01)))
#' future::plan(future::sequential)
#' }
sweep_backtest <- function(ohlc, strategy, grid, ..., metric = "sharpe", constraints = NULL,
                           chunk_size = NULL, timeout = NULL, checkpoint = NULL,
                           check_bars = TRUE, periods_per_year = NULL) {
  matched <- match.call()
  call <- current_call()
  sweep_require(call)
  spec <- sweep_spec(strategy, grid, list(...), metric, call, constraints)
  spec$portfolio <- portfolio_is_universe(ohlc)
  if (!is.null(chunk_size)) chunk_size <- check_whole(chunk_size, "chunk_size", lower = 1, call = call)
  timeout <- sweep_timeout(timeout, call)
  bars <- sweep_read_bars(ohlc, spec, check_bars, call)
  periods <- backtest_periods(periods_per_year, bars$index, call)
  res <- sweep_run(ohlc, bars, spec, chunk_size, periods, timeout = timeout,
                   checkpoint = checkpoint, call = call)
  sweep_result(spec, res, bars$n, matched, call)
}

#' The Slurm template for batchtools that vostrel ships
#'
#' The path of a \pkg{batchtools} template for Slurm, for running
#' [sweep_backtest()] and [walk_forward()] as Slurm jobs through
#' \pkg{future.batchtools}. Every option reaches sbatch as an explicit
#' `#SBATCH` line; the resources it takes are `cpus` (CPUs per job, which
#' are also the threads of the native batch inside the job, see
#' [vostrel_threads()]), `walltime` (seconds), `memory` (megabytes per CPU)
#' and `partition`. Each job gets the library paths of the R session that
#' submits it (`R_LIBS`), `OMP_NUM_THREADS` set to its CPUs and no
#' `LD_PRELOAD`. The file is `system.file("templates", "slurm.tmpl",
#' package = "vostrel")`.
#'
#' `future.batchtools::batchtools_slurm()` asks Slurm's accounting (`sacct`)
#' about its jobs; on a cluster without accounting, use
#' `future.batchtools::batchtools_custom()` with
#' `batchtools::makeClusterFunctionsSlurm()`, as in the example.
#'
#' @return The path of the template file.
#' @seealso `vignette("sweeps", package = "vostrel")`, which shows a run.
#' @export
#' @examples
#' vostrel_slurm_template()
#' \dontrun{
#' future::plan(future.batchtools::batchtools_custom,
#'   cluster.functions = batchtools::makeClusterFunctionsSlurm(
#'     vostrel_slurm_template(), scheduler.latency = 0.2, fs.latency = 0),
#'   resources = list(cpus = 2, walltime = 3600))
#' sw <- sweep_backtest(aapl, strategy, grid)
#' }
vostrel_slurm_template <- function() {
  system.file("templates", "slurm.tmpl", package = "vostrel", mustWork = TRUE)
}
