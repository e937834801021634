# The engine of a sweep, which walk_forward() drives as well: the call of
# the strategy for one row's parameters, the seeding of its random numbers,
# the evaluation of the rows of one chunk (in batches of level sets where
# they share a trade list, see sweep-batch.R, and one by one otherwise) and
# the run of all chunks as futures, of which a dead worker costs only its
# own rows.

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
  # On a universe, a list named by instrument is the indicators themselves.
  if (isTRUE(spec$portfolio) && !"indicator" %in% nm) {
    return(list(indicator = out, levels = list()))
  }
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

# The strategy's output for the parameters of row `i`, with its indicator
# checked against the `n` bars, or the condition it failed with.
sweep_prepare <- function(i, ctx, n) {
  spec <- ctx$spec
  tryCatch({
    params <- sweep_row(spec$grid, spec$param_cols, i)
    s <- sweep_with_seed(ctx$seed + spec$group[i], sweep_call_strategy(spec, ctx$ohlc, params))
    # A universe's indicators are checked by backtest_portfolio(), per row.
    if (!isTRUE(spec$portfolio)) {
      s$indicator <- backtest_indicator(s$indicator, n, quote(backtest()))
    }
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

# backtest_portfolio() of one row on a universe, its bars checked once for
# the whole sweep; the row's statistics. The levels it is not given keep
# backtest_portfolio()'s defaults (an equal share of the equity each).
sweep_portfolio <- function(universe, indicators, levels, periods_per_year) {
  pf <- do.call(backtest_portfolio, c(list(universe, indicators), levels,
                                      list(check_bars = FALSE,
                                           periods_per_year = periods_per_year)))
  pf$stats
}

# The holding-time limits of `settings` as the key of their trade list.
sweep_trade_key <- function(settings) {
  if (!backtest_capped(settings)) return("-")
  paste(settings$min_long, settings$max_long, settings$min_short, settings$max_short,
        settings$discard_overridden)
}

# The function each worker applies to its chunk. It holds only the strategy
# and the progress signal, so that the future framework finds and exports
# what the strategy itself needs; the bars travel once per chunk in `ctx`.
sweep_worker <- function(strategy, progress) {
  force(strategy)
  force(progress)
  function(rows, ctx) {
    spec <- ctx$spec
    spec$strategy <- strategy
    ctx$spec <- spec
    sweep_chunk(rows, ctx, progress)
  }
}

# The results of the grid rows `rows` (in group order), one by one: a named
# list of statistics or the condition the row failed with. The prices are
# read once per chunk, the thread count and the checked defaults too.
sweep_chunk <- function(rows, ctx, progress) {
  # A universe is read by backtest_portfolio() on each row.
  bars <- if (isTRUE(ctx$spec$portfolio)) list(n = NA_integer_) else
    ohlc_bars(ctx$ohlc, "ohlc", quote(backtest()))
  ctx$threads <- threads_in_use()
  ctx$base <- backtest_settings(ctx$defaults, quote(backtest()))
  groups <- ctx$spec$group[rows]
  out <- vector("list", length(rows))
  for (g in unique(groups)) {
    at <- which(groups == g)
    out[at] <- sweep_group(rows[at], ctx, bars, progress)
  }
  out
}

# The rows `rows` of one strategy group: the strategy is called once, then
# the rows that share a trade list and differ only in scalar levels go
# through the native batch, the others through sweep_simulate() one by one.
sweep_group <- function(rows, ctx, bars, progress) {
  spec <- ctx$spec
  prep <- sweep_prepare(rows[1L], ctx, bars$n)
  if (inherits(prep, "error")) {
    progress(amount = length(rows))
    return(rep(list(prep), length(rows)))
  }
  memo <- new.env(parent = emptyenv())
  out <- vector("list", length(rows))
  todo <- rep(TRUE, length(rows))
  if (isTRUE(ctx$batch)) {
    batched <- sweep_batch_group(rows, ctx, bars, prep, memo, progress)
    if (!is.null(batched)) {
      done <- !vapply(batched, is.null, NA)
      out[done] <- batched[done]
      todo <- !done
    }
  }
  for (j in which(todo)) {
    i <- rows[j]
    levels <- c(spec$dots, prep$levels, sweep_row(spec$grid, spec$level_cols, i))
    out[[j]] <- tryCatch({
      st <- if (isTRUE(spec$portfolio)) {
        sweep_portfolio(ctx$ohlc, prep$indicator, levels, ctx$periods_per_year)
      } else {
        backtest_stats(sweep_simulate(bars, prep$indicator, levels, memo,
                                      ctx$periods_per_year, ctx$defaults))
      }
      unclass(st)
    }, error = function(e) e)
    progress()
  }
  out
}

# The rows of the grid in chunks: `chunk_size` rows each, or one equal share
# per worker; in group order, so that rows sharing a strategy call travel
# together.
sweep_chunks <- function(ord, chunk_size, workers) {
  n <- length(ord)
  id <- if (is.null(chunk_size)) {
    k <- max(1, min(n, if (is.finite(workers)) workers else n))
    ceiling(seq_len(n) * k / n)
  } else {
    ceiling(seq_len(n) / chunk_size)
  }
  unname(split(ord, id))
}

# The results of every row of `spec$grid` on the bars `ohlc` (read already
# as `bars`), in grid order: each a named list of statistics or the error
# the row failed with. `progress` is a progressr progressor to advance by
# one per row (walk_forward() passes one for all its windows); NULL makes
# one for this grid.
sweep_run <- function(ohlc, bars, spec, chunk_size,
                      periods_per_year = backtest_periods_per_year(bars$index),
                      progress = NULL) {
  ord <- order(spec$group)
  strategy <- spec$strategy
  spec$strategy <- NULL
  # One draw from the session's generator seeds the strategy calls, so that
  # set.seed() before a sweep makes it reproducible under any plan.
  seed <- sample.int(.Machine$integer.max %/% 2L, 1L)
  # A bad thread option is reported here, once, rather than by every worker.
  threads_in_use(quote(sweep_backtest()))
  # Only the user's bars travel to the workers; each worker reads the
  # prices from them once (sending both would double the data).
  ctx <- list(ohlc = ohlc, spec = spec, seed = seed, defaults = backtest_level_defaults(),
              periods_per_year = periods_per_year,
              batch = !isTRUE(spec$portfolio) &&
                !identical(getOption("vostrel.sweep_batch"), FALSE))
  if (is.null(progress)) progress <- progressr::progressor(steps = length(ord))
  chunks <- sweep_chunks(ord, chunk_size, future::nbrOfWorkers())
  out <- sweep_futures(chunks, ctx, sweep_worker(strategy, progress), seed)
  res <- vector("list", length(ord))
  for (k in seq_along(chunks)) res[chunks[[k]]] <- out[[k]]
  res
}

# Each chunk as a future of its own, so that a worker that dies (killed,
# out of memory) costs only its chunk: the chunk is run once more, and if
# its worker dies again its rows fail with that error while the others are
# kept. Errors other than the framework's are the sweep's own and stop it.
sweep_futures <- function(chunks, ctx, worker, seed) {
  # Each future gets a seed of its own (what `seed = TRUE` gives), drawn
  # from the sweep's seed so that the session's generator moves by the one
  # draw above whatever the number of chunks. The strategy's random numbers
  # do not come from it: they are seeded per parameter combination.
  seeds <- sweep_with_seed(seed, lapply(chunks, function(rows) {
    stats::runif(1L)
    get(".Random.seed", envir = globalenv())
  }))
  start <- function(k) {
    env <- new.env(parent = environment(sweep_futures))
    env$worker <- worker
    env$rows <- chunks[[k]]
    env$ctx <- ctx
    # Waiting for a free worker, the framework may find that another one
    # died and warn about it; that chunk is retried and reported below, so
    # the framework's own warning would only repeat it.
    withCallingHandlers(
      tryCatch(
        future::future(quote(worker(rows, ctx)), substitute = FALSE, envir = env,
                       seed = seeds[[k]], packages = "vostrel",
                       label = sprintf("vostrel-sweep-%d", k)),
        FutureError = function(e) e
      ),
      warning = function(w) {
        if (startsWith(conditionMessage(w), "[FUTURE INTERRUPTED]")) {
          invokeRestart("muffleWarning")
        }
      }
    )
  }
  collect <- function(f) {
    if (inherits(f, "FutureError")) return(f)
    tryCatch(future::value(f), FutureError = function(e) e)
  }
  futures <- lapply(seq_along(chunks), start)
  lapply(seq_along(chunks), function(k) {
    out <- collect(futures[[k]])
    if (inherits(out, "FutureError")) out <- collect(start(k))
    if (inherits(out, "FutureError")) {
      e <- vostrel_condition("error", sprintf(
        "the worker running this row stopped twice (%s)", conditionMessage(out)),
        "worker", parent = out)
      out <- rep(list(e), length(chunks[[k]]))
    }
    out
  })
}
