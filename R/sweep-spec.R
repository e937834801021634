# What a sweep is asked to do, checked: the grid of parameter sets, the way
# the strategy takes its parameters, the level arguments that go to
# backtest(), the metric or objective function, the constraints a chosen set
# must meet, and the framework packages a sweep needs. Also the accessors of
# one row of the grid.

# The framework packages are only suggested: a sweep stops at once, naming
# the first one missing and how to install it.
sweep_require <- function(call = caller_call(),
                          packages = c("future", "progressr")) {
  for (pkg in packages) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      vostrel_abort(sprintf(
        "Parameter sweeps need the package %s; install it with install.packages(\"%s\").",
        pkg, pkg), "package", call = call)
    }
  }
}

# One of the statistics of backtest_stats(), or of `columns`; with `fun_ok`
# also a function of the statistics (see sweep_objective()).
sweep_check_metric <- function(metric, call = caller_call(),
                               columns = c(stat_names, sweep_extra_metrics),
                               fun_ok = FALSE) {
  if (fun_ok && is.function(metric)) return(metric)
  if (!is.character(metric) || length(metric) != 1L || is.na(metric) ||
      !metric %in% columns) {
    must <- sprintf("one of the columns of backtest_stats() (%s)",
                    paste0("\"", columns, "\"", collapse = ", "))
    if (fun_ok) must <- paste(must, "or a function of the statistics")
    abort_argument("metric", must, describe(metric), call)
  }
  metric
}

# The column of a sweep that holds the value of an objective function.
sweep_objective_column <- "objective"

# The metric of a sweep checked, as the column it sorts by (`metric`) and
# the objective function that fills that column (`objective`, NULL when the
# metric is a statistic's name).
sweep_objective <- function(metric, call = caller_call()) {
  metric <- sweep_check_metric(metric, call, fun_ok = TRUE)
  if (is.function(metric)) {
    list(metric = sweep_objective_column, objective = metric)
  } else {
    list(metric = metric, objective = NULL)
  }
}

# The value of the metric of `x` (a sweep's spec, or a walk-forward result:
# anything with `metric` and `objective`) for each row of the statistics
# `stats`, a data frame with the columns of backtest_stats(). An objective
# function must give one number per row; NA is a row without a value.
sweep_metric_values <- function(x, stats, call = caller_call()) {
  # Statistics without `financing` are of backtests without a rate: none paid.
  if (is.null(x$objective)) return(stats[[x$metric]] %||% double(nrow(stats)))
  v <- sweep_call_user(x$objective, stats, "metric", call)
  if (!is_plain_number(v) || is.logical(v) || length(v) != nrow(stats)) {
    abort_argument("metric", sprintf(
      "a function that gives one number per row of the statistics (%d)", nrow(stats)),
      sprintf("one that gave %s", describe(v)), call)
  }
  as.double(v)
}

# A function the user gave as the argument `arg`, called on the statistics;
# its error is reported as that argument's, with the original as `parent`.
sweep_call_user <- function(f, stats, arg, call) {
  tryCatch(f(stats), error = function(e) {
    vostrel_abort(sprintf("`%s` failed on the statistics of the parameter sets: %s", arg,
                          conditionMessage(e)),
                  "argument", call = call, argument = arg, parent = e)
  })
}

# The constraints a chosen set must meet, checked: NULL (none), a function
# of the statistics giving TRUE or FALSE per row, or a named list of bounds
# on statistics, each `c(min = )`, `c(max = )` or both.
sweep_check_constraints <- function(constraints, call = caller_call()) {
  if (is.null(constraints) || is.function(constraints)) return(constraints)
  must <- paste("NULL, a function of the statistics or a named list of bounds on them,",
                "such as `list(trades = c(min = 20))`")
  if (!is.list(constraints) || is.object(constraints) || !length(constraints)) {
    abort_argument("constraints", must, describe(constraints), call)
  }
  nm <- names(constraints)
  if (is.null(nm) || anyNA(nm) || !all(nzchar(nm)) || anyDuplicated(nm)) {
    abort_argument("constraints", must, "a list whose elements are not all named once", call)
  }
  bad <- setdiff(nm, stat_names)
  if (length(bad)) {
    abort_argument("constraints", sprintf("named by columns of backtest_stats() (%s)",
                                          paste0("\"", stat_names, "\"", collapse = ", ")),
                   sprintf("a list with the element \"%s\"", bad[1L]), call)
  }
  for (s in nm) {
    b <- constraints[[s]]
    bn <- names(b)
    if (!is_plain_number(b) || is.logical(b) || !length(b) || length(b) > 2L ||
        is.null(bn) || !all(bn %in% c("min", "max")) || anyDuplicated(bn) || anyNA(b) ||
        (length(b) == 2L && b[["min"]] > b[["max"]])) {
      abort_argument(sprintf("constraints$%s", s),
                     "bounds `c(min = )`, `c(max = )` or both, numbers with min at most max",
                     describe(b), call)
    }
  }
  constraints
}

# Whether each row of the statistics `stats` meets `constraints` (checked by
# sweep_check_constraints()); a row whose statistic is NA, or for which the
# function gives NA, does not.
sweep_feasible <- function(constraints, stats, call = caller_call()) {
  if (is.function(constraints)) {
    ok <- sweep_call_user(constraints, stats, "constraints", call)
    if (!is.logical(ok) || length(ok) != nrow(stats)) {
      abort_argument("constraints", sprintf(
        "a function that gives TRUE or FALSE per row of the statistics (%d)", nrow(stats)),
        sprintf("one that gave %s", describe(ok)), call)
    }
    return(ok %in% TRUE)
  }
  ok <- rep(TRUE, nrow(stats))
  for (s in names(constraints)) {
    b <- constraints[[s]]
    v <- stats[[s]]
    if (!is.na(b["min"])) ok <- ok & v >= b[["min"]]
    if (!is.na(b["max"])) ok <- ok & v <= b[["max"]]
  }
  ok %in% TRUE
}

# The grid as a data frame of at least one row and one column.
sweep_grid <- function(grid, call = caller_call()) {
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
sweep_strategy_form <- function(strategy, call = caller_call()) {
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
sweep_spec <- function(strategy, grid, dots, metric, call = caller_call(), constraints = NULL) {
  form <- sweep_strategy_form(strategy, call)
  g <- sweep_grid(grid, call)
  objective <- sweep_objective(metric, call)
  constraints <- sweep_check_constraints(constraints, call)
  if (length(dots)) {
    dn <- names(dots)
    if (is.null(dn) || !all(nzchar(dn))) {
      abort_argument("...", "named level arguments of backtest()", "an unnamed argument", call)
    }
    bad <- setdiff(dn, backtest_level_args)
    if (length(bad)) {
      abort_argument("...", sprintf("level arguments of backtest() (%s)",
                                    paste0("`", backtest_level_args, "`", collapse = ", ")),
                     sprintf("`%s`", bad[1L]), call)
    }
    twice <- intersect(dn, names(g))
    if (length(twice)) {
      abort_argument("...", "arguments that `grid` does not also set",
                     sprintf("`%s`, also a column of `grid`", twice[1L]), call)
    }
  }
  level_cols <- intersect(names(g), backtest_level_args)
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
       level_cols = level_cols, dots = dots, metric = objective$metric,
       objective = objective$objective, constraints = constraints, group = group)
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

# The bars of a sweep are checked once, not once per row: prices above 0
# where any row compounds relative returns.
sweep_check_bars <- function(bars, spec, check_bars, call = caller_call()) {
  if (!check_flag(check_bars, "check_bars", call = call)) return(invisible(bars))
  check_bar_prices(bars, sweep_any_relative(spec), call = call)
}

# Whether any row of the sweep compounds relative returns.
sweep_any_relative <- function(spec) {
  relative <- if ("relative" %in% spec$level_cols) spec$grid$relative else
    spec$dots$relative %||% backtest_level_defaults()$relative
  any(as.logical(relative) %in% TRUE)
}

# The bars of a sweep read once: one instrument's, or with a universe (a
# named list of bar data, see backtest_portfolio()) the union of the
# instruments' times, every instrument's prices checked as the bars are.
sweep_read_bars <- function(ohlc, spec, check_bars, call = caller_call()) {
  sweep_runner(spec)$read(ohlc, spec, check_bars, call)
}
