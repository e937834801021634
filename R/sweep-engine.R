# The engine of a sweep, which walk_forward() drives as well: the call of
# the strategy for one row's parameters, the seeding of its random numbers,
# the per-worker cache, the evaluation of one row and the run of all rows
# through the future framework.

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
  sweep_strategy_output(out, spec)
}

# What the strategy returned as `list(indicator, levels)`: an indicator
# alone, or a list of the indicator and level arguments of backtest() that
# neither the grid nor `...` sets. The errors name no call: they are about
# the user's strategy, and the sweep reports them with the row they failed.
sweep_strategy_output <- function(out, spec) {
  if (!is.list(out) || is.data.frame(out)) return(list(indicator = out, levels = list()))
  nm <- names(out)
  if (is.null(nm) || !"indicator" %in% nm) {
    vostrel_abort(paste0("`strategy` must return an indicator or a list with the element ",
                         "`indicator`, not a list without it."), "strategy", call = NULL)
  }
  levels <- out[setdiff(nm, "indicator")]
  bad <- setdiff(names(levels), backtest_level_args)
  if (length(bad)) {
    vostrel_abort(sprintf("`strategy` returned `%s`, which is not a level argument of backtest().",
                          bad[1L]), "strategy", call = NULL)
  }
  twice <- intersect(names(levels), c(spec$level_cols, names(spec$dots)))
  if (length(twice)) {
    where <- if (twice[1L] %in% spec$level_cols) "a column of `grid`" else "an argument in `...`"
    vostrel_abort(sprintf("`strategy` returned `%s`, which is also %s; set it in one place.",
                          twice[1L], where), "strategy", call = NULL)
  }
  list(indicator = out$indicator, levels = levels)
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
    cache$prep <- sweep_prepare(i, ctx, cache$bars$n)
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

# The strategy's output for the parameters of row `i`, with its indicator
# checked against the `n` bars, or the condition it failed with.
sweep_prepare <- function(i, ctx, n) {
  spec <- ctx$spec
  tryCatch({
    params <- sweep_row(spec$grid, spec$param_cols, i)
    s <- sweep_with_seed(ctx$seed + spec$group[i], sweep_call_strategy(spec, ctx$ohlc, params))
    s$indicator <- backtest_indicator(s$indicator, n, quote(backtest()))
    s
  }, error = function(e) e)
}

# backtest() on prepared bars and a checked indicator, with the trade lists
# of each set of holding-time limits kept in `memo`: the same steps and the
# same checks as backtest(), minus the work that does not change from one
# row of a sweep to the next.
sweep_simulate <- function(bars, ind, levels, memo, periods_per_year,
                           defaults = backtest_level_defaults()) {
  settings <- defaults
  settings[names(levels)] <- levels
  # Errors read as those of the backtest() call the row stands for.
  call <- quote(backtest())
  settings <- backtest_settings(settings, call)
  key <- sweep_trade_key(settings)
  trade_list <- memo[[key]]
  if (is.null(trade_list)) {
    trade_list <- backtest_trade_list(ind, settings)
    assign(key, trade_list, envir = memo)
  }
  backtest_from_trades(bars, trade_list, ind, settings, periods_per_year, call, call)
}

# The holding-time limits of `settings` as the key of their trade list.
sweep_trade_key <- function(settings) {
  if (!backtest_capped(settings)) return("-")
  paste(settings$min_long, settings$max_long, settings$min_short, settings$max_short,
        settings$discard_overridden)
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

# The results of every row of `spec$grid` on the bars `ohlc` (read already
# as `bars`), in grid order: each a named list of statistics or the error
# the row failed with. The rows go to the workers in chunks, those that
# share strategy parameters next to each other.
sweep_run <- function(ohlc, bars, spec, chunk_size,
                      periods_per_year = backtest_periods_per_year(bars$index)) {
  ord <- order(spec$group)
  strategy <- spec$strategy
  spec$strategy <- NULL
  # One draw from the session's generator seeds the strategy calls, so that
  # set.seed() before a sweep makes it reproducible under any plan.
  seed <- sample.int(.Machine$integer.max %/% 2L, 1L)
  # Only the user's bars travel to the workers; each worker reads the
  # prices from them once (sending both would double the data).
  ctx <- list(ohlc = ohlc, spec = spec, seed = seed, defaults = backtest_level_defaults(),
              periods_per_year = periods_per_year)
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
