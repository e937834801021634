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
  if (sweep_runner(spec)$listed && !"indicator" %in% nm) {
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

# How the rows of a sweep or a walk-forward are played: on one instrument
# through backtest(), or on a universe through backtest_portfolio(). The
# engines choose the runner once, from whether the bars are a universe, and
# then call its steps:
# - `batch`: whether rows may go to the native batch of level sets;
# - `listed`: whether a strategy may return its indicators as a list
#   named by instrument;
# - `rows(ohlc, rows, bars)`: the bars `rows` of `ohlc` (`bars`, the
#   bars read) in its own shape;
# - `instruments(ohlc)`: how many instruments each row plays;
# - `read(ohlc, spec, check_bars, call)`: the bars of the run, read and
#   checked once;
# - `window(sub, n, call)`: the bars of one training stretch of `n` bars;
# - `chunk(ohlc)`: the bars a chunk of rows reads once;
# - `indicator(ind, n)`: the strategy's indicator as the rows take it;
# - `row(ctx, bars, ind, levels, memo)`: the statistics of one row;
# - `test_bars(sub)`, `flat(read)`, `test_indicator(ind, sub, read)` and
#   `test_run(sub, read, ind, levels, first, periods)`: walk_test()'s steps,
#   the last giving the returns and the trades (their bars counted on the
#   times of `sub`) with every position flat before the time `first`, the
#   entry orders cancelled, the fills of scaled positions, and the financing
#   of the bars from `first` on where a rate accrues it.
sweep_runner <- function(spec) {
  if (isTRUE(spec$portfolio)) sweep_universe_runner else sweep_instrument_runner
}

sweep_instrument_runner <- list(
  batch = TRUE,
  listed = FALSE,
  rows = function(ohlc, rows, bars) ohlc[rows, , drop = FALSE],
  instruments = function(ohlc) 1L,
  read = function(ohlc, spec, check_bars, call) {
    bars <- check_some_bars(ohlc_bars(ohlc, "ohlc", call), "ohlc", call)
    sweep_check_bars(bars, spec, check_bars, call)
    bars
  },
  window = function(sub, n, call) ohlc_bars(sub, "ohlc", call),
  chunk = function(ohlc) ohlc_bars(ohlc, "ohlc", quote(backtest())),
  indicator = function(ind, n) backtest_indicator(ind, n, quote(backtest())),
  row = function(ctx, bars, ind, levels, memo) {
    sweep_row_figures(sweep_simulate(bars, ind, levels, ctx$periods_per_year, ctx$defaults))
  },
  test_bars = function(sub) ohlc_bars(sub, "ohlc", quote(walk_forward())),
  flat = function(read) double(read$n),
  test_indicator = function(ind, sub, read) backtest_indicator(ind, read$n, quote(backtest())),
  test_run = function(sub, read, ind, levels, first, periods) {
    ind[seq_len(first - 1L)] <- 0
    # Per-bar levels from the strategy cover the bars of `sub` like the
    # indicator; anything else goes to backtest() as it is. The bars were
    # checked once for the whole run.
    bt <- do.call(backtest, c(list(sub, ind), levels,
                              list(check_bars = FALSE, periods_per_year = periods,
                                   benchmark = NULL)))
    out <- list(returns = bt$returns, trades = bt$trades, cancelled = bt$cancelled,
                fills = bt$fills)
    if (!is.null(bt$financing)) {
      # The financing of the bars from `first` on: the account is flat
      # before it, so what its cash lost or earned there is the financing
      # of those bars, which stay out of the test stretch.
      before <- if (first > 1L) {
        money <- bt$equity[first - 1L]
        bt$capital - (if (bt$relative) money else bt$capital + money)
      } else {
        0
      }
      out$financing <- bt$financing - before
    }
    out
  }
)

sweep_universe_runner <- list(
  batch = FALSE,
  listed = TRUE,
  # `rows` are times of the union: each instrument keeps its bars on them.
  rows = function(ohlc, rows, bars) {
    from <- rows[1L]
    to <- rows[length(rows)]
    out <- lapply(seq_along(ohlc), function(i) {
      at <- bars$rows[[i]]
      ohlc[[i]][at >= from & at <= to, , drop = FALSE]
    })
    names(out) <- names(ohlc)
    out
  },
  instruments = function(ohlc) length(ohlc),
  read = function(ohlc, spec, check_bars, call) {
    check <- check_flag(check_bars, "check_bars", call = call)
    portfolio_sweep_bars(ohlc, check, sweep_any_relative(spec), call)
  },
  # A universe is read by backtest_portfolio() on each row.
  window = function(sub, n, call) list(n = n),
  chunk = function(ohlc) list(n = NA_integer_),
  # A universe's indicators are checked by backtest_portfolio(), per row.
  indicator = function(ind, n) ind,
  row = function(ctx, bars, ind, levels, memo) {
    sweep_portfolio(ctx$ohlc, ind, levels, ctx$periods_per_year)
  },
  test_bars = function(sub) portfolio_sweep_bars(sub, FALSE, FALSE, quote(walk_forward())),
  flat = function(read) {
    ind <- lapply(read$rows, function(r) double(length(r)))
    names(ind) <- read$symbols
    ind
  },
  test_indicator = function(ind, sub, read) {
    call <- quote(walk_forward())
    listed <- portfolio_indicator_list(ind, read$symbols, call)
    prices <- portfolio_read_bars(sub[read$symbols], FALSE, FALSE, call)
    ind <- lapply(seq_along(listed), function(i) {
      v <- portfolio_on_bar_times(listed[[i]], prices[[i]]$index, read$rows[[i]], read$n,
                                  read$symbols[i], call)
      backtest_indicator(v, prices[[i]]$n, call)
    })
    names(ind) <- read$symbols
    ind
  },
  test_run = function(sub, read, ind, levels, first, periods) {
    for (i in seq_along(ind)) ind[[i]][read$rows[[i]] < first] <- 0
    pf <- do.call(backtest_portfolio, c(list(sub, ind), levels,
                                        list(check_bars = FALSE, periods_per_year = periods)))
    tr <- pf$trades
    # Instrument i's bar b is element offset[i] + b of all their times
    # bound: the trades count the times of the union, as for one instrument
    # they count its bars.
    times <- unlist(read$rows, use.names = FALSE)
    offset <- c(0L, cumsum(lengths(read$rows)))[match(tr$Symbol, read$symbols)]
    tr$Entry <- times[offset + tr$Entry]
    tr$Exit <- times[offset + tr$Exit]
    # Scaled positions' fills count the same times.
    fills <- pf$fills
    if (!is.null(fills)) {
      fills$Bar <- times[c(0L, cumsum(lengths(read$rows)))[match(fills$Symbol, read$symbols)] +
                           fills$Bar]
    }
    out <- list(returns = pf$returns, trades = tr, cancelled = pf$cancelled, fills = fills)
    if (!is.null(pf$financing)) {
      # As for one instrument: the accounts are flat before `first`, so
      # what their cash lost or earned there is the financing of those
      # times, which stay out of the test stretch.
      before <- if (first > 1L) pf$capital - portfolio_money(pf)[first - 1L] else 0
      out$financing <- pf$financing - before
    }
    out
  }
)

# The strategy's output for the parameters of row `i`, with its indicator
# checked against the `n` bars, or the condition it failed with.
sweep_prepare <- function(i, ctx, n) {
  spec <- ctx$spec
  tryCatch({
    params <- sweep_row(spec$grid, spec$param_cols, i)
    s <- sweep_with_seed(ctx$seed + spec$group[i], sweep_call_strategy(spec, ctx$ohlc, params))
    s$indicator <- ctx$runner$indicator(s$indicator, n)
    s
  }, error = function(e) e)
}

# backtest() on prepared bars and a checked indicator: the same steps and
# the same checks as backtest(), minus the work that does not change from
# one row of a sweep to the next.
sweep_simulate <- function(bars, ind, levels, periods_per_year,
                           defaults = backtest_level_defaults()) {
  settings <- defaults
  settings[names(levels)] <- levels
  # Errors read as those of the backtest() call the row stands for.
  call <- quote(backtest())
  settings <- backtest_settings(settings, call)
  backtest_run(bars, ind, settings, periods_per_year, call, call)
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

# The function each worker applies to its chunk. It holds only the strategy
# and the progress signal, so that the future framework finds and exports
# what the strategy itself needs; the bars travel once per chunk in `ctx`.
# A chunk evaluated in the sweep's own R process (plan(sequential)) meets
# the user's Ctrl-C itself: the framework would turn that interrupt into an
# error of its own, which reads like a dead worker, so it is passed on as
# an error of class `vostrel_error_interrupt` that the sweep recognises.
sweep_worker <- function(strategy, progress) {
  force(strategy)
  force(progress)
  function(rows, ctx) {
    spec <- ctx$spec
    spec$strategy <- strategy
    ctx$spec <- spec
    if (!identical(Sys.getpid(), ctx$master)) return(sweep_chunk(rows, ctx, progress))
    tryCatch(sweep_chunk(rows, ctx, progress), interrupt = function(e) {
      vostrel_abort("the sweep was interrupted", "interrupt", call = NULL)
    })
  }
}

# The results of the grid rows `rows` (in group order), one by one: a named
# list of statistics or the condition the row failed with. The prices are
# read once per chunk, the thread count and the checked defaults too.
sweep_chunk <- function(rows, ctx, progress) {
  ctx$runner <- sweep_runner(ctx$spec)
  bars <- ctx$runner$chunk(ctx$ohlc)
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
      unclass(ctx$runner$row(ctx, bars, prep$indicator, levels, memo))
    }, error = function(e) e)
    progress()
  }
  out
}

# The work of one chunk handed to a worker, in bars x parameter sets: about
# ten seconds of the native batch on one thread, a minute or more for rows
# played one by one. A chunk lost with its worker costs no more than that.
sweep_chunk_work <- 1e9

# The rows of the grid in chunks: `chunk_size` rows each or, by default, as
# many rows as make `sweep_chunk_work` on `n` bars, and at least one chunk
# per worker (`workers`, Inf for none); in group order, so that rows sharing a strategy call travel
# together.
sweep_chunks <- function(ord, chunk_size, workers, n) {
  rows <- length(ord)
  if (!rows) return(list())
  id <- if (is.null(chunk_size)) {
    per <- max(1, floor(sweep_chunk_work / max(1, n)))
    k <- max(ceiling(rows / per), if (is.finite(workers)) workers else 1)
    k <- min(rows, k)
    ceiling(seq_len(rows) * k / rows)
  } else {
    ceiling(seq_len(rows) / chunk_size)
  }
  unname(split(ord, id))
}

# The seconds a chunk may take: the argument, else the option
# `vostrel.sweep_timeout`, else no limit.
sweep_timeout <- function(timeout, call = caller_call()) {
  if (is.null(timeout)) timeout <- getOption("vostrel.sweep_timeout", Inf)
  if (length(timeout) != 1L || !is_plain_number(timeout) || is.logical(timeout) ||
      is.na(timeout) || !(timeout > 0)) {
    abort_argument("timeout", "one number of seconds above 0 (Inf for no limit)",
                   describe(timeout), call)
  }
  as.double(timeout)
}

# The results of every row of `spec$grid` on the bars `ohlc` (read already
# as `bars`), in grid order: each a named list of statistics or the error
# the row failed with. `progress` is a progressr progressor to advance by
# one per row (walk_forward() passes one for all its windows); NULL makes
# one for this grid. `timeout` is the seconds a chunk may take (see
# sweep_timeout()); `checkpoint` a folder that keeps the finished chunks
# (see sweep_checkpoint_open()), or NULL.
sweep_run <- function(ohlc, bars, spec, chunk_size,
                      periods_per_year = backtest_periods_per_year(bars$index),
                      progress = NULL, timeout = sweep_timeout(NULL), checkpoint = NULL,
                      call = caller_call()) {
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
              periods_per_year = periods_per_year, master = Sys.getpid(),
              batch = sweep_runner(spec)$batch &&
                !identical(getOption("vostrel.sweep_batch"), FALSE))
  res <- vector("list", length(ord))
  save <- NULL
  if (!is.null(checkpoint)) {
    store <- sweep_checkpoint_open(checkpoint, list(
      ohlc = ohlc, strategy = deparse(strategy), grid = spec$grid, dots = spec$dots,
      defaults = ctx$defaults, periods_per_year = periods_per_year, seed = seed,
      batch = ctx$batch), call)
    for (piece in store$done) res[piece$rows] <- piece$out
    ord <- setdiff(ord, unlist(lapply(store$done, `[[`, "rows")))
    save <- function(rows, out) sweep_checkpoint_write(store, rows, out)
  }
  if (is.null(progress)) progress <- progressr::progressor(steps = length(ord))
  work <- bars$n * sweep_runner(spec)$instruments(ohlc)
  # The workers of a scheduler's plan (future.batchtools) are the jobs it may
  # run at once, each of which costs seconds of its own: there the chunks
  # follow the work alone.
  workers <- if (inherits(future::plan("next"), "batchtools")) Inf else future::nbrOfWorkers()
  chunks <- sweep_chunks(ord, chunk_size, workers, work)
  out <- sweep_futures(chunks, ctx, sweep_worker(strategy, progress), seed, timeout, save, call)
  for (k in seq_along(chunks)) res[chunks[[k]]] <- out[[k]]
  res
}

# Each chunk as a future of its own, at most one per worker at a time, so
# that a worker that dies (killed, out of memory) or hangs past `timeout`
# seconds costs only its chunk: the chunk is run once more, and if that
# fails again too its rows fail with the reason while the others are kept.
# A worker that cannot load vostrel, and errors other than the framework's,
# stop the sweep. A user interrupt stops it at once, without a retry, and
# the chunks still running are cancelled (on multisession and cluster
# plans their workers are interrupted, so that the next sweep finds them
# free). `save`, when not NULL, is called with the rows and results of each
# chunk that finished.
sweep_futures <- function(chunks, ctx, worker, seed, timeout = Inf, save = NULL,
                          call = caller_call()) {
  n <- length(chunks)
  # Each future gets a seed of its own (what `seed = TRUE` gives), drawn
  # from the sweep's seed so that the session's generator moves by the one
  # draw above whatever the number of chunks. The strategy's random numbers
  # do not come from it: they are seeded per parameter combination.
  seeds <- sweep_with_seed(seed, lapply(chunks, function(rows) {
    stats::runif(1L)
    get(".Random.seed", envir = globalenv())
  }))
  # Under plan(sequential) a chunk runs in this session, where the strategy
  # finds its own globals: naming the three that the expression uses spares
  # the framework its search through them (some 25 ms a chunk on 1e5 bars,
  # while the threads of the batch wait). Elsewhere the search is what
  # exports the strategy's globals to the workers.
  here <- inherits(future::plan("next"), "sequential")
  start <- function(k) {
    env <- new.env(parent = environment(sweep_futures))
    env$worker <- worker
    env$rows <- chunks[[k]]
    env$ctx <- ctx
    globals <- if (here) as.list(env) else TRUE
    # Launching, the framework may find that a worker died and warn about
    # it; that chunk is retried and reported below, so the framework's own
    # warning would only repeat it.
    withCallingHandlers(
      tryCatch(
        future::future(quote(worker(rows, ctx)), substitute = FALSE, envir = env,
                       globals = globals, seed = seeds[[k]], packages = "vostrel",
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
    tryCatch(future::value(f), FutureError = function(e) e,
             vostrel_error_interrupt = function(e) e)
  }
  out <- vector("list", n)
  futures <- vector("list", n)
  began <- numeric(n)
  tries <- integer(n)
  queue <- seq_len(n)
  running <- integer()
  slots <- future::nbrOfWorkers()
  if (!is.finite(slots)) slots <- max(1L, n)
  # Whatever ends the loop early (an interrupt, an error), the chunks still
  # running are given up.
  on.exit(sweep_abandon(futures[running]), add = TRUE)
  failed <- function(k, why, parent = NULL) {
    tries[k] <<- tries[k] + 1L
    if (tries[k] < 2L) {
      queue <<- c(queue, k)
    } else {
      e <- vostrel_condition("error", why, "worker", parent = parent)
      out[[k]] <<- rep(list(e), length(chunks[[k]]))
    }
  }
  wait <- 0.005
  while (length(queue) || length(running)) {
    while (length(queue) && length(running) < slots) {
      k <- queue[1L]
      queue <- queue[-1L]
      running <- c(running, k)
      began[k] <- sweep_now()
      futures[k] <- list(start(k))
    }
    moved <- FALSE
    for (k in running) {
      f <- futures[[k]]
      if (inherits(f, "FutureError") || future::resolved(f)) {
        running <- setdiff(running, k)
        moved <- TRUE
        res <- collect(f)
        if (inherits(res, "vostrel_error_interrupt")) vostrel_interrupt()
        if (inherits(res, "FutureLaunchError") &&
            grepl("vostrel", conditionMessage(res), fixed = TRUE)) {
          vostrel_abort(sprintf(paste0(
            "A worker could not load vostrel; install it in a library the workers ",
            "use (for example one that R_LIBS names there): %s"), conditionMessage(res)),
            "worker", call = call, parent = res)
        }
        if (inherits(res, "FutureError")) {
          failed(k, sprintf("the worker running this row stopped twice (%s)",
                            conditionMessage(res)), res)
        } else {
          out[[k]] <- res
          if (!is.null(save)) save(chunks[[k]], res)
        }
      } else if (sweep_now() - began[k] > timeout) {
        running <- setdiff(running, k)
        moved <- TRUE
        sweep_abandon(list(f), kill = TRUE)
        failed(k, sprintf("the chunk of this row timed out twice (after %s seconds each)",
                          format(timeout)))
      }
    }
    # Quick chunks are collected at once; long ones are looked at less often.
    wait <- if (moved) 0.005 else min(0.25, wait * 2)
    if (!moved && length(running)) Sys.sleep(wait)
  }
  out
}

sweep_now <- function() as.double(proc.time()[["elapsed"]])

# Gives up the futures `futures` that are still running: each is cancelled,
# which interrupts its worker where the plan allows (multisession,
# cluster); with `kill`, a worker process on this machine is also killed,
# since a worker that hangs (stopped, deadlocked) ignores an interrupt. The
# framework starts a new worker in place of a dead one when next asked.
sweep_abandon <- function(futures, kill = FALSE) {
  for (f in futures) {
    if (!inherits(f, "Future")) next
    if (kill) {
      node <- tryCatch(f$backend$workers[[f$node]], error = function(e) NULL)
      if (inherits(node, "RichSOCKnode")) {
        tryCatch(parallelly::killNode(node, signal = tools::SIGKILL),
                 error = function(e) NULL, warning = function(w) NULL)
      }
    }
    tryCatch(future::cancel(f, interrupt = TRUE), error = function(e) NULL,
             warning = function(w) NULL)
  }
  invisible()
}

# ---- checkpoints --------------------------------------------------------
#
# A checkpoint folder holds the file `run.rds`, which names the run by a
# hash of what its results depend on (the bars, the strategy's code, the
# grid, the fixed arguments and the seed), and one file per finished chunk
# with its rows (positions in the grid) and results, stamped with the same
# hash. Files are written under a temporary name and renamed, so that a
# process killed while writing leaves no half-written chunk behind.

sweep_checkpoint_run <- "run.rds"

# The MD5 hash of the R object `x`, without the 14 bytes that open its
# serialization (format 2), which name the R version that wrote it.
sweep_hash <- function(x) {
  bytes <- serialize(x, NULL, version = 2L)
  file <- tempfile("vostrel-hash")
  on.exit(unlink(file), add = TRUE)
  writeBin(bytes[-seq_len(14L)], file)
  unname(tools::md5sum(file))
}

# Opens the checkpoint folder `dir` for the run described by `what`: makes
# it when it does not exist, and refuses a folder that belongs to another
# run or to nothing of this kind. The result holds the folder, the run's
# hash and the chunks found (`done`, each with `rows` and `out`).
sweep_checkpoint_open <- function(dir, what, call = caller_call()) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    abort_argument("checkpoint", "NULL or the path of one folder", describe(dir), call)
  }
  id <- sweep_hash(what)
  run <- file.path(dir, sweep_checkpoint_run)
  if (!dir.exists(dir)) {
    if (file.exists(dir)) {
      vostrel_abort(sprintf("`checkpoint` is \"%s\", which is a file, not a folder.", dir),
                    "checkpoint", call = call)
    }
    dir.create(dir, recursive = TRUE)
  }
  if (!file.exists(run)) {
    if (length(list.files(dir, all.files = TRUE, no.. = TRUE))) {
      vostrel_abort(sprintf(paste0("`checkpoint` is \"%s\", a folder that holds other files ",
                                   "and no checkpoint of a sweep; nothing was written to it."),
                            dir), "checkpoint", call = call)
    }
    sweep_checkpoint_save(list(id = id, bars = NROW(what$ohlc), rows = NROW(what$grid)), run)
    return(list(dir = dir, id = id, done = list()))
  }
  kept <- readRDS(run)
  if (!identical(kept$id, id)) {
    vostrel_abort(sprintf(paste0(
      "`checkpoint` is \"%s\", which holds the chunks of another sweep (other bars, ",
      "strategy, grid, fixed arguments or seed; set the same seed with set.seed() ",
      "before a sweep to resume it); nothing was written to it."), dir),
      "checkpoint", call = call)
  }
  files <- list.files(dir, pattern = "^chunk-.*[.]rds$", full.names = TRUE)
  done <- lapply(files, readRDS)
  done <- Filter(function(piece) identical(piece$id, id), done)
  list(dir = dir, id = id, done = done)
}

# Writes the rows `rows` and their results `out` of the run `store` as a
# chunk file of its own; an existing file is never replaced.
sweep_checkpoint_write <- function(store, rows, out) {
  file <- file.path(store$dir, sprintf("chunk-%d-%d.rds", rows[1L], length(rows)))
  if (file.exists(file)) return(invisible(FALSE))
  sweep_checkpoint_save(list(id = store$id, rows = rows, out = out), file)
}

sweep_checkpoint_save <- function(x, file) {
  tmp <- tempfile(".part-", tmpdir = dirname(file))
  saveRDS(x, tmp)
  invisible(file.rename(tmp, file))
}
