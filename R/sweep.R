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
#' returns. The results are the same as those of separate [backtest()]
#' calls.
#'
#' @section Rows that fail:
#' When the strategy or [backtest()] fails on some rows, the sweep goes on:
#' those rows get `NA` statistics and their error message in an `error`
#' column, and a warning names the first failing row with its parameters.
#' When every row fails, the sweep stops with that error.
#'
#' @param ohlc Bar prices, as for [backtest()]: a numeric matrix, a data
#'   frame or an xts/zoo object with open, high, low and close columns. It
#'   is passed to `strategy` as it is.
#' @param strategy A function of `ohlc` and the parameters of one row of
#'   `grid` (see below) that returns an indicator series for [backtest()],
#'   or a list with the indicator as its element `indicator` and any level
#'   arguments of [backtest()] as further elements.
#' @param grid The parameter sets: a data frame with one row per set, or a
#'   named list of values that is expanded into all their combinations with
#'   [expand.grid()].
#' @param ... Level arguments of [backtest()] that are the same for every
#'   row, such as `tick_size = 0.01`.
#' @param metric The column of [backtest_stats()] by which the results are
#'   sorted, best first: highest first, except `max_drawdown` and
#'   `annual_volatility`, lowest first. Rows whose metric is `NA` come last.
#' @param chunk_size The number of rows sent to a worker at a time; `NULL`
#'   (the default) sends each worker one equal share of the grid.
#' @return A data frame of class `vostrel_sweep`, one row per parameter set
#'   sorted by `metric`: the columns of `grid`, then those of
#'   [backtest_stats()], then `error` if some rows failed. The row names are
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
#' \dontrun{
#' # The same sweep on two local cores, with a progress bar:
#' future::plan(future::multisession, workers = 2)
#' progressr::handlers(global = TRUE)
#' sw <- sweep_backtest(aapl, above_average,
#'                      list(n = 5:100, stop_loss = seq(0.01, 0.10, by = 0.01)))
#' future::plan(future::sequential)
#' }
sweep_backtest <- function(ohlc, strategy, grid, ..., metric = "sharpe", chunk_size = NULL) {
  call <- match.call()
  here <- sys.call()
  sweep_require(here)
  bars <- ohlc_bars(ohlc, "ohlc", here)
  spec <- sweep_spec(strategy, grid, list(...), metric, here)
  if (!is.null(chunk_size)) chunk_size <- check_whole(chunk_size, "chunk_size", lower = 1, call = here)
  res <- sweep_run(ohlc, bars, spec, chunk_size)
  sweep_result(spec, res, bars$n, call, here)
}

# Level arguments of backtest(): those that only change how the trades are
# played out and valued, and those that change the trades themselves.
sweep_sim_args <- c("stop_loss", "stop_trailing", "profit_target", "max_duration",
                    "tick_size", "relative")
sweep_cap_args <- c("min_long", "max_long", "min_short", "max_short", "discard_overridden")
sweep_level_args <- c(sweep_sim_args, sweep_cap_args)

sweep_stat_names <- c("trades", "long_trades", "short_trades", "win_rate", "avg_gain",
                      "median_gain", "profit_factor", "total_return", "annual_return",
                      "annual_volatility", "sharpe", "max_drawdown", "exposure", "avg_bars")
sweep_lower_better <- c("max_drawdown", "annual_volatility")

sweep_require <- function(call, packages = c("future", "future.apply", "progressr")) {
  for (pkg in packages) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      stop(structure(
        class = c("vostrel_error_package", "error", "condition"),
        list(message = sprintf(
          "Parameter sweeps need the package %s; install it with install.packages(\"%s\").",
          pkg, pkg), call = call)
      ))
    }
  }
}

sweep_check_metric <- function(metric, call) {
  if (!is.character(metric) || length(metric) != 1L || is.na(metric) ||
      !metric %in% sweep_stat_names) {
    abort_argument("metric", sprintf("one of the columns of backtest_stats() (%s)",
                                     paste0("\"", sweep_stat_names, "\"", collapse = ", ")),
                   describe(metric), call)
  }
  metric
}

# The grid as a data frame of at least one row and one column.
sweep_grid <- function(grid, call) {
  must <- "a data frame of parameter sets or a named list of parameter values"
  if (is.data.frame(grid)) {
    g <- grid
  } else if (is.list(grid) && !is.object(grid)) {
    nm <- names(grid)
    if (!length(grid) || is.null(nm) || anyNA(nm) || !all(nzchar(nm))) {
      abort_argument("grid", must, if (length(grid)) "a list with unnamed elements" else
        "an empty list", call)
    }
    ok <- vapply(grid, function(v) is.atomic(v) && is.null(dim(v)), logical(1))
    if (!all(ok)) {
      bad <- names(grid)[!ok][1L]
      abort_argument("grid", must, sprintf("a list whose element \"%s\" is %s", bad,
                                           describe(grid[[bad]])), call)
    }
    g <- expand.grid(grid, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    empty <- names(grid)[lengths(grid) == 0L]
    if (length(empty)) {
      abort_argument("grid", "at least one parameter set",
                     sprintf("an empty grid (element \"%s\" has no values)", empty[1L]), call)
    }
  } else {
    abort_argument("grid", must, describe(grid), call)
  }
  if (!ncol(g)) abort_argument("grid", "at least one column of parameters", describe(g), call)
  if (!nrow(g)) abort_argument("grid", "at least one parameter set", "an empty grid (0 rows)", call)
  nm <- names(g)
  if (anyNA(nm) || !all(nzchar(nm)) || anyDuplicated(nm)) {
    bad <- nm[is.na(nm) | !nzchar(nm) | duplicated(nm)][1L]
    abort_argument("grid", "made of columns with distinct names",
                   sprintf("a grid with the column name \"%s\" twice or empty", bad), call)
  }
  g <- as.data.frame(g, stringsAsFactors = FALSE)
  row.names(g) <- NULL
  g
}

# How the strategy takes its parameters: `form` "list" (one argument
# `params`) or "args" (named arguments), the names it takes (NULL: any) and,
# for the list form, the default parameters.
sweep_strategy_form <- function(strategy, call) {
  if (!is.function(strategy)) {
    abort_argument("strategy", "a function of `ohlc` and one row of parameters",
                   describe(strategy), call)
  }
  f <- formals(args(strategy))
  nm <- names(f)
  if (!length(nm) || nm[1L] == "...") {
    abort_argument("strategy", "a function whose first argument takes the bars (`ohlc`)",
                   "a function without one", call)
  }
  rest <- nm[-1L]
  no_default <- function(x) is.symbol(x) && !nzchar(as.character(x))
  if ("params" %in% rest) {
    defaults <- NULL
    if (!no_default(f$params)) {
      defaults <- tryCatch(eval(f$params, environment(strategy) %||% baseenv()),
                           error = function(e) NULL)
      if (!is.list(defaults) || is.null(names(defaults)) || !all(nzchar(names(defaults)))) {
        defaults <- NULL
      }
    }
    return(list(form = "list", takes = names(defaults), defaults = defaults,
                required = character()))
  }
  takes <- setdiff(rest, "...")
  required <- takes[vapply(f[takes], no_default, logical(1))]
  list(form = "args", takes = if ("..." %in% rest) NULL else takes, defaults = NULL,
       required = required, args = takes)
}

# Everything a worker needs to know about the sweep, checked.
sweep_spec <- function(strategy, grid, dots, metric, call) {
  form <- sweep_strategy_form(strategy, call)
  g <- sweep_grid(grid, call)
  metric <- sweep_check_metric(metric, call)
  if (length(dots)) {
    dn <- names(dots)
    if (is.null(dn) || !all(nzchar(dn))) {
      abort_argument("...", "named level arguments of backtest()", "an unnamed argument", call)
    }
    bad <- setdiff(dn, sweep_level_args)
    if (length(bad)) {
      abort_argument("...", sprintf("level arguments of backtest() (%s)",
                                    paste0("`", sweep_level_args, "`", collapse = ", ")),
                     sprintf("`%s`", bad[1L]), call)
    }
    twice <- intersect(dn, names(g))
    if (length(twice)) {
      abort_argument("...", "arguments that `grid` does not also set",
                     sprintf("`%s`, also a column of `grid`", twice[1L]), call)
    }
  }
  level_cols <- intersect(names(g), sweep_level_args)
  param_cols <- setdiff(names(g), level_cols)
  if (form$form == "args") {
    both <- intersect(level_cols, form$args)
    if (length(both)) {
      abort_argument("grid", "made of columns that go either to `strategy` or to backtest()",
                     sprintf("a column \"%s\", which names an argument of both", both[1L]), call)
    }
  }
  if (!is.null(form$takes)) {
    unknown <- setdiff(param_cols, form$takes)
    if (length(unknown)) {
      takes <- if (length(form$takes)) paste0("`", form$takes, "`", collapse = ", ") else "none"
      abort_argument("grid", "made of columns that `strategy` takes or that name level arguments of backtest()",
                     sprintf("a column \"%s\" (the parameters of `strategy`: %s)",
                             unknown[1L], takes), call)
    }
  }
  missing <- setdiff(form$required, param_cols)
  if (length(missing)) {
    abort_argument("grid", "a grid with a column for every argument of `strategy` without a default",
                   sprintf("a grid without \"%s\"", missing[1L]), call)
  }
  # Rows with the same strategy parameters share one strategy call; they
  # are kept together so that each worker calls the strategy once per
  # combination.
  group <- if (length(param_cols)) {
    keys <- lapply(g[param_cols], sweep_key)
    key <- do.call(paste, c(unname(keys), sep = "\r"))
    match(key, unique(key))
  } else {
    rep(1L, nrow(g))
  }
  list(strategy = strategy, form = form, grid = g, param_cols = param_cols,
       level_cols = level_cols, dots = dots, metric = metric, group = group)
}

# Values as exact text, to tell parameter combinations apart.
sweep_key <- function(v) {
  if (is.double(v)) return(sprintf("%a", v))
  if (is.list(v)) return(vapply(v, function(e) paste(deparse(e), collapse = " "), ""))
  as.character(v)
}

# Row `i` of the columns `cols` as a named list of values.
sweep_row <- function(grid, cols, i) {
  out <- lapply(grid[cols], function(v) {
    if (is.list(v)) v[[i]] else if (is.factor(v)) as.character(v[i]) else v[i]
  })
  names(out) <- cols
  out
}

# One row's parameters as text, for messages: "fast = 5, stop_loss = 0.02".
sweep_row_text <- function(grid, i) {
  vals <- vapply(names(grid), function(nm) {
    v <- grid[[nm]]
    v <- if (is.list(v)) v[[i]] else v[i]
    if (length(v) > 3L) return(sprintf("<%s>", describe(v)))
    paste(format(v), collapse = " ")
  }, "")
  paste(names(grid), "=", vals, collapse = ", ")
}

# ---- the work of one row ----------------------------------------------

# The strategy's indicator and levels for the parameters `params`.
sweep_call_strategy <- function(spec, ohlc, params) {
  form <- spec$form
  out <- if (form$form == "list") {
    if (!is.null(form$defaults)) {
      params <- c(params, form$defaults[setdiff(names(form$defaults), names(params))])
    }
    spec$strategy(ohlc, params = params)
  } else {
    do.call(spec$strategy, c(list(ohlc), params))
  }
  if (is.list(out) && !is.data.frame(out)) {
    nm <- names(out)
    if (is.null(nm) || !"indicator" %in% nm) {
      stop("`strategy` must return an indicator or a list with the element `indicator`, ",
           "not a list without it.", call. = FALSE)
    }
    levels <- out[setdiff(nm, "indicator")]
    bad <- setdiff(names(levels), sweep_level_args)
    if (length(bad)) {
      stop(sprintf("`strategy` returned `%s`, which is not a level argument of backtest().",
                   bad[1L]), call. = FALSE)
    }
    twice <- intersect(names(levels), c(spec$level_cols, names(spec$dots)))
    if (length(twice)) {
      where <- if (twice[1L] %in% spec$level_cols) "a column of `grid`" else "an argument in `...`"
      stop(sprintf("`strategy` returned `%s`, which is also %s; set it in one place.",
                   twice[1L], where), call. = FALSE)
    }
    return(list(indicator = out$indicator, levels = levels))
  }
  list(indicator = out, levels = list())
}

# Evaluates `expr` with the random numbers seeded from `seed`, leaving the
# caller's random-number state as it was. A strategy is called once per
# combination of its parameters by whichever worker meets it first, so its
# random numbers are tied to the combination, not to the row or the worker.
sweep_with_seed <- function(seed, expr) {
  genv <- globalenv()
  old <- get0(".Random.seed", envir = genv, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    if (is.null(old)) {
      # No state to put back: put back the kind of generator at least.
      RNGkind(kind[1L], kind[2L], kind[3L])
      if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
    } else {
      assign(".Random.seed", old, envir = genv)
    }
  })
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  expr
}

# A fresh cache for one worker: the prepared strategy result of the group in
# hand, with its trade lists by holding-time limits.
sweep_cache <- function() {
  env <- new.env(parent = emptyenv())
  env$group <- NA_integer_
  env
}

# The statistics of row `i` (a named list) or the condition it failed with.
sweep_eval_row <- function(i, ctx, cache) {
  spec <- ctx$spec
  g <- spec$group[i]
  if (!identical(cache$group, g)) {
    cache$group <- g
    cache$trades <- new.env(parent = emptyenv())
    cache$prep <- tryCatch({
      params <- sweep_row(spec$grid, spec$param_cols, i)
      s <- sweep_with_seed(ctx$seed + g, sweep_call_strategy(spec, ctx$ohlc, params))
      s$indicator <- backtest_indicator(s$indicator, cache$bars$n, quote(backtest()))
      s
    }, error = function(e) e)
  }
  prep <- cache$prep
  if (inherits(prep, "error")) return(prep)
  levels <- c(spec$dots, prep$levels, sweep_row(spec$grid, spec$level_cols, i))
  tryCatch({
    bt <- sweep_simulate(cache$bars, prep$indicator, levels, cache$trades,
                         ctx$periods_per_year, ctx$defaults)
    unclass(backtest_stats(bt))
  }, error = function(e) e)
}

# backtest() on prepared bars and a checked indicator, with the trade lists
# of each set of holding-time limits kept in `memo`: the same steps and the
# same checks as backtest(), minus the work that does not change from one
# row of a sweep to the next.
sweep_simulate <- function(bars, ind, levels, memo, periods_per_year,
                           defaults = sweep_backtest_defaults()) {
  a <- defaults
  a[names(levels)] <- levels
  here <- quote(backtest())
  a <- backtest_settings(a, here)
  key <- if (backtest_capped(a)) {
    paste(a$min_long, a$max_long, a$min_short, a$max_short, a$discard_overridden)
  } else {
    "-"
  }
  trade_list <- memo[[key]]
  if (is.null(trade_list)) {
    trade_list <- backtest_trade_list(ind, a)
    assign(key, trade_list, envir = memo)
  }
  backtest_from_trades(bars, trade_list, a, periods_per_year, here, here)
}

# The defaults of backtest()'s level arguments, read from backtest() itself.
sweep_backtest_defaults <- function() {
  lapply(formals(backtest)[sweep_level_args], eval, envir = baseenv())
}

# The function each worker applies to its rows. It holds only the strategy
# and the progress signal, so that the future framework finds and exports
# what the strategy itself needs; the bars travel once per chunk as `ctx`.
sweep_worker <- function(strategy, progress) {
  force(strategy)
  force(progress)
  cache <- NULL
  function(i, ctx) {
    if (is.null(cache)) {
      cache <<- sweep_cache()
      cache$bars <- ohlc_bars(ctx$ohlc, "ohlc", quote(backtest()))
    }
    spec <- ctx$spec
    spec$strategy <- strategy
    ctx$spec <- spec
    out <- sweep_eval_row(i, ctx, cache)
    progress()
    out
  }
}

sweep_run <- function(ohlc, bars, spec, chunk_size) {
  ord <- order(spec$group)
  strategy <- spec$strategy
  spec$strategy <- NULL
  # One draw from the session's generator seeds the strategy calls, so that
  # set.seed() before a sweep makes it reproducible under any plan.
  seed <- sample.int(.Machine$integer.max %/% 2L, 1L)
  # Only the user's bars travel to the workers; each worker reads the
  # prices from them once (sending both would double the data).
  ctx <- list(ohlc = ohlc, spec = spec, seed = seed, defaults = sweep_backtest_defaults(),
              periods_per_year = backtest_periods_per_year(bars$index))
  progress <- progressr::progressor(steps = length(ord))
  worker <- sweep_worker(strategy, progress)
  out <- future.apply::future_lapply(
    ord, worker, ctx = ctx,
    future.seed = TRUE,
    future.scheduling = if (is.null(chunk_size)) 1 else Inf,
    future.chunk.size = chunk_size,
    future.packages = "vostrel",
    future.label = "vostrel-sweep-%d"
  )
  res <- vector("list", length(ord))
  res[ord] <- out
  res
}

# The sweep's data frame from the rows' results.
sweep_result <- function(spec, res, n, call, here) {
  g <- spec$grid
  failed <- vapply(res, inherits, logical(1), what = "error")
  if (all(failed)) {
    stop(structure(
      class = c("vostrel_error_sweep", "error", "condition"),
      list(message = sprintf("Every parameter set of `grid` failed; row 1 (%s): %s",
                             sweep_row_text(g, 1L), conditionMessage(res[[1L]])),
           call = here)
    ))
  }
  template <- res[[which(!failed)[1L]]]
  stats <- lapply(sweep_stat_names, function(nm) {
    na <- template[[nm]][NA_integer_]
    unlist(lapply(res, function(r) if (inherits(r, "error")) na else r[[nm]]),
           use.names = FALSE)
  })
  names(stats) <- sweep_stat_names
  out <- g
  out[sweep_stat_names] <- stats
  if (any(failed)) {
    out$error <- NA_character_
    out$error[failed] <- vapply(res[failed], conditionMessage, "")
    first <- which(failed)[1L]
    warning(structure(
      class = c("vostrel_warning_sweep", "warning", "condition"),
      list(message = sprintf(
        "%d of %d parameter sets failed; their statistics are NA and the column `error` says why. First: row %d (%s): %s",
        sum(failed), length(res), first, sweep_row_text(g, first), out$error[first]),
        call = here)
    ))
  }
  ord <- sweep_order(out[[spec$metric]], spec$metric)
  out <- out[ord, , drop = FALSE]
  attr(out, "metric") <- spec$metric
  attr(out, "parameters") <- names(g)
  attr(out, "n") <- n
  attr(out, "call") <- call
  class(out) <- c("vostrel_sweep", "data.frame")
  out
}

# Best first; ties keep the grid's order, NA last.
sweep_order <- function(x, metric) {
  key <- if (metric %in% sweep_lower_better) x else -x
  order(key, seq_along(key), na.last = TRUE)
}

# ---- methods ------------------------------------------------------------

#' Print, summarise and plot a parameter sweep
#'
#' `print()` shows the size of the sweep and its best rows. `summary()`
#' gives the best parameter set, the spread of the metric over all sets
#' and, for each parameter, the metric's median and best value at each of
#' its values, which shows how sensitive the result is to it. `plot()`
#' draws the metric against one parameter as a line, or against two as a
#' heat map (brighter is better); other parameters are folded in by taking
#' the best value of the metric at each point.
#'
#' @param x,object A [sweep_backtest()] result (for
#'   `print.summary.vostrel_sweep()`, its summary).
#' @param n The number of rows to show.
#' @param params For `plot()`, one or two parameter names; by default the
#'   first two parameters that take more than one value.
#' @param metric For `plot()`, the statistic to show; by default the one the
#'   sweep was sorted by.
#' @param col Colours of the heat map, from worst to best.
#' @param ... Passed on to [graphics::plot()] or [graphics::image()] by
#'   `plot()`; unused otherwise.
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns
#'   an object of class `summary.vostrel_sweep`: a list with `best` (the
#'   best row), `metric`, `spread` (quantiles of the metric), `by_parameter`
#'   (a list of data frames, one per parameter with more than one value:
#'   its values, the number of sets, the median and the best metric),
#'   `sets`, `failed` and `n`.
#' @name sweep-methods
#' @examplesIf requireNamespace("future.apply", quietly = TRUE) && requireNamespace("progressr", quietly = TRUE)
#' above_average <- function(ohlc, n = 20) {
#'   avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
#'   as.numeric(!is.na(avg) & ohlc$Close > avg)
#' }
#' sw <- sweep_backtest(aapl, above_average,
#'                      list(n = c(10, 20, 50), profit_target = c(0.05, 0.1, NA)))
#' print(sw, n = 3)
#' summary(sw)
#' plot(sw)
#' plot(sw, params = "n", metric = "total_return")
NULL

sweep_direction_text <- function(metric) {
  if (metric %in% sweep_lower_better) "lower is better" else "higher is better"
}

#' @rdname sweep-methods
#' @export
print.vostrel_sweep <- function(x, n = 10L, ...) {
  metric <- attr(x, "metric")
  params <- attr(x, "parameters")
  failed <- if ("error" %in% names(x)) sum(!is.na(x$error)) else 0L
  cat(sprintf("<vostrel sweep> %d parameter set%s over %d bars, sorted by %s (%s)\n",
              nrow(x), if (nrow(x) == 1L) "" else "s", attr(x, "n"), metric,
              sweep_direction_text(metric)))
  if (failed) cat(sprintf("  %d set%s failed (see the column `error`)\n", failed,
                          if (failed == 1L) "" else "s"))
  show <- unique(c(params, metric, "trades", "total_return", "max_drawdown", "sharpe"))
  top <- as.data.frame(unclass(x)[show], stringsAsFactors = FALSE,
                       row.names = row.names(x))[seq_len(min(n, nrow(x))), , drop = FALSE]
  print(top, digits = 4)
  if (nrow(x) > n) cat(sprintf("  ... and %d more\n", nrow(x) - n))
  invisible(x)
}

#' @rdname sweep-methods
#' @export
summary.vostrel_sweep <- function(object, ...) {
  metric <- attr(object, "metric")
  params <- attr(object, "parameters")
  m <- object[[metric]]
  lower <- metric %in% sweep_lower_better
  best_of <- function(v) sweep_best(v, lower)
  by_parameter <- list()
  for (p in params) {
    v <- object[[p]]
    if (is.list(v)) next
    key <- sweep_key(v)
    if (length(unique(key)) < 2L) next
    first <- !duplicated(key)
    vals <- v[first]
    o <- order(vals)
    rows <- lapply(key[first][o], function(k) m[key == k])
    d <- data.frame(value = vals[o], sets = lengths(rows),
                    median = vapply(rows, function(r) stats::median(r, na.rm = TRUE), 1),
                    best = vapply(rows, best_of, 1))
    names(d)[1L] <- p
    by_parameter[[p]] <- d
  }
  failed <- if ("error" %in% names(object)) sum(!is.na(object$error)) else 0L
  structure(
    list(best = as.data.frame(unclass(object), stringsAsFactors = FALSE,
                              row.names = row.names(object))[1L, , drop = FALSE],
         metric = metric,
         spread = stats::quantile(m, c(0, 0.25, 0.5, 0.75, 1), na.rm = TRUE, names = TRUE),
         by_parameter = by_parameter, sets = nrow(object), failed = failed,
         n = attr(object, "n")),
    class = "summary.vostrel_sweep"
  )
}

#' @rdname sweep-methods
#' @export
print.summary.vostrel_sweep <- function(x, ...) {
  cat(sprintf("Sweep of %d parameter sets over %d bars, by %s (%s)\n", x$sets, x$n,
              x$metric, sweep_direction_text(x$metric)))
  if (x$failed) cat(sprintf("%d sets failed\n", x$failed))
  cat("\nBest set (row ", row.names(x$best), " of the grid):\n", sep = "")
  print(x$best[setdiff(names(x$best), "error")], digits = 4, row.names = FALSE)
  cat(sprintf("\nSpread of %s over the sets:\n", x$metric))
  print(x$spread, digits = 4)
  for (p in names(x$by_parameter)) {
    cat(sprintf("\n%s by %s:\n", x$metric, p))
    print(x$by_parameter[[p]], digits = 4, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname sweep-methods
#' @export
plot.vostrel_sweep <- function(x, params = NULL, metric = attr(x, "metric"),
                               col = grDevices::hcl.colors(32, "viridis"), ...) {
  here <- sys.call()
  all_params <- attr(x, "parameters")
  varying <- all_params[vapply(all_params, function(p) {
    v <- x[[p]]
    !is.list(v) && length(unique(sweep_key(v))) > 1L
  }, logical(1))]
  if (is.null(params)) params <- utils::head(if (length(varying)) varying else all_params, 2L)
  if (!is.character(params) || !length(params) || length(params) > 2L ||
      !all(params %in% all_params)) {
    abort_argument("params", sprintf("one or two of the parameters (%s)",
                                     paste0("\"", all_params, "\"", collapse = ", ")),
                   describe(params), here)
  }
  metric <- sweep_check_metric(metric, here)
  m <- x[[metric]]
  lower <- metric %in% sweep_lower_better
  best_of <- function(v) sweep_best(v, lower)
  axis_values <- function(p) {
    v <- x[[p]]
    u <- unique(v)
    u[order(u, na.last = TRUE)]
  }
  if (length(params) == 1L) {
    u <- axis_values(params)
    y <- vapply(seq_along(u), function(k) best_of(m[sweep_same(x[[params]], u[k])]), 1)
    # Numbers on a numeric axis; other values, and numbers with NA (a
    # level switched off), one step apart in order.
    scaled <- is.numeric(u) && !anyNA(u)
    at <- if (scaled) u else seq_along(u)
    graphics::plot(at, y, type = "b", xlab = params, ylab = metric,
                   xaxt = if (scaled) "s" else "n",
                   main = sprintf("%s by %s", metric, params), ...)
    if (!scaled) graphics::axis(1, at = at, labels = format(u))
  } else {
    ux <- axis_values(params[1L])
    uy <- axis_values(params[2L])
    z <- matrix(NA_real_, length(ux), length(uy))
    for (i in seq_along(ux)) {
      xi <- sweep_same(x[[params[1L]]], ux[i])
      for (j in seq_along(uy)) {
        z[i, j] <- best_of(m[xi & sweep_same(x[[params[2L]]], uy[j])])
      }
    }
    # image() puts larger values on the brighter end of `col`; for a metric
    # where lower is better the scale is turned round.
    zz <- if (lower) -z else z
    graphics::image(seq_along(ux), seq_along(uy), zz, col = col, xaxt = "n", yaxt = "n",
                    xlab = params[1L], ylab = params[2L],
                    main = sprintf("%s by %s and %s (brighter is better)", metric,
                                   params[1L], params[2L]), ...)
    graphics::axis(1, at = seq_along(ux), labels = format(ux))
    graphics::axis(2, at = seq_along(uy), labels = format(uy))
    if (length(ux) * length(uy) <= 150L) {
      # Dark labels on the bright half of the scale, light ones on the rest.
      r <- range(zz, finite = TRUE)
      bright <- if (diff(r) > 0) (zz - r[1L]) / diff(r) > 0.5 else TRUE
      graphics::text(rep(seq_along(ux), length(uy)), rep(seq_along(uy), each = length(ux)),
                     labels = ifelse(is.na(z), "", formatC(z, digits = 2, format = "g")),
                     col = ifelse(bright, "black", "white"), cex = 0.7)
    }
  }
  invisible(x)
}

# The best value of a metric among `v`, NA when there is none.
sweep_best <- function(v, lower) {
  v <- v[!is.na(v)]
  if (!length(v)) NA_real_ else if (lower) min(v) else max(v)
}

# Which elements of `v` equal the value `u` (NA matching NA).
sweep_same <- function(v, u) {
  if (is.na(u)) is.na(v) else !is.na(v) & v == u
}
