# The execution model and the ledger: how signals become fills, what each
# fill costs, how large each trade is, and the money that moves. The work
# itself is one native pass over the bars (the ledger); this file checks the
# settings and holds the one translation of them, and of the trade lists,
# into the ledger's native inputs, for backtest(), the sweep's batch of
# level sets and the portfolio.

execution_entries <- c("close", "next_open")
execution_entry_orders <- c("market", "limit", "stop")
execution_size_types <- c("equity", "value", "units")
execution_scalings <- c("none", "adjust")

# One finite number of at least `lower` (above it when `strict`) and below
# `below`.
check_amount <- function(x, arg, lower = 0, strict = FALSE, below = Inf, call = caller_call()) {
  if (length(x) != 1L || !is_plain_number(x) || is.logical(x) || !is.finite(x) ||
      (if (strict) x <= lower else x < lower) || x >= below) {
    must <- sprintf("one finite number %s %s", if (strict) "above" else "of at least",
                    format(lower))
    if (is.finite(below)) must <- paste(must, "and below", format(below))
    abort_argument(arg, must, describe(x), call)
  }
  as.double(x)
}

# Whether a level on the tick `tick` can be a finite number of ticks: the
# largest level of a price of at most `price` in magnitude, `distance` away
# (the largest of the stop, trailing stop and target), is `price * (1 +
# distance)`, and divided by the tick it must stay finite (a tick of 1e-320
# would make every level infinite, so that every trade stops at once). A
# tick of 0 rounds nothing. Vectorised over `tick` and `distance`.
tick_in_reach <- function(tick, price, distance) {
  !(tick > 0) | is.finite(price * (1 + distance) / tick)
}

# The largest finite |price| of the bars `bars` (as ohlc_bars() reads
# them), 0 when there is none.
tick_price_reach <- function(bars) {
  m <- bars$matrix
  if (ncol(m) > 4L) m <- m[, 1:4, drop = FALSE]
  # min() and max() read the prices without allocating, and are finite
  # exactly when every price is (checked bars always are); range() with
  # `finite = TRUE` would first copy the finite prices out, three times n
  # doubles and more.
  if (length(m)) {
    lo <- min(m)
    hi <- max(m)
    if (is.finite(lo) && is.finite(hi)) return(max(abs(lo), abs(hi)))
  }
  r <- suppressWarnings(range(m, finite = TRUE))
  if (is.finite(r[1L])) max(abs(r)) else 0
}

# The largest of the distances `...` (per-trade levels, NA where off), 0
# when none is set.
tick_distance_reach <- function(...) {
  d <- abs(c(...))
  if (all(is.na(d))) 0 else max(d, na.rm = TRUE)
}

# The input pass's check of `tick_size` against the bars `bars` and the
# per-trade levels `...`.
check_tick_reach <- function(tick, bars, ..., call = caller_call()) {
  if (!(tick > 0)) return(invisible(tick))
  price <- tick_price_reach(bars)
  distance <- tick_distance_reach(...)
  if (!tick_in_reach(tick, price, distance)) abort_tick_reach(tick, price, distance, call)
  invisible(tick)
}

# The error of a tick on which the largest level, `price` times (1 +
# `distance`), is not a finite number of ticks.
abort_tick_reach <- function(tick, price, distance, call) {
  abort_argument("tick_size", sprintf(
    "a tick on which the largest level, %s x (1 + %s), is a finite number of ticks",
    format(price), format(distance)
  ), format(tick), call)
}

# The checks of the execution settings, financing, margin and sessions
# included, in their order (see check_settings() and backtest_settings()).
# The session stays as given (its times of day as text), so that checked
# settings pass the check again; execution_calendar() reads it on the bars.
execution_setting_checks <- list(
  entry = function(x, arg, call) check_choice(x, arg, execution_entries, call),
  entry_order = function(x, arg, call) check_choice(x, arg, execution_entry_orders, call),
  # An offset of 1 or more would rest a limit at a price of 0 or past it.
  entry_offset = function(x, arg, call) check_amount(x, arg, below = 1, call = call),
  entry_expiry = function(x, arg, call) check_whole(x, arg, lower = 1, call = call),
  reenter = function(x, arg, call) check_flag(x, arg, call = call),
  cooldown = function(x, arg, call) check_whole(x, arg, lower = 0, call = call),
  scaling = function(x, arg, call) check_choice(x, arg, execution_scalings, call),
  size_type = function(x, arg, call) check_choice(x, arg, execution_size_types, call),
  commission = function(x, arg, call) check_amount(x, arg, call = call),
  commission_fixed = function(x, arg, call) check_amount(x, arg, call = call),
  # A slippage of 1 or more would move a sell fill to 0 or past it.
  slippage = function(x, arg, call) check_amount(x, arg, below = 1, call = call),
  capital = function(x, arg, call) check_amount(x, arg, strict = TRUE, call = call),
  size = function(x, arg, call) check_amount(x, arg, call = call),
  whole_units = function(x, arg, call) check_flag(x, arg, call = call),
  borrow_rate = function(x, arg, call) check_amount(x, arg, call = call),
  cash_rate = function(x, arg, call) check_amount(x, arg, call = call),
  cash_interest = function(x, arg, call) check_flag(x, arg, call = call),
  maintenance_margin = function(x, arg, call) check_amount(x, arg, call = call),
  session = function(x, arg, call) {
    session_seconds(x, call)
    x
  },
  session_tz = function(x, arg, call) {
    if (!is.null(x)) check_time_zone(x, arg, call)
    x
  },
  flat_at_close = function(x, arg, call) check_flag(x, arg, call = call)
)

# The rules between execution settings, after each passed its own check.
execution_setting_rules <- function(settings, call) {
  if (settings$flat_at_close && is.null(settings$session)) {
    abort_argument("flat_at_close", "FALSE without a `session` to close at", "TRUE", call)
  }
  settings
}

# Whether the checked `settings` accrue financing (a rate above 0);
# vectorised.
ledger_financed <- function(settings) settings$borrow_rate > 0 | settings$cash_rate > 0

# The times of day of a session, "HH:MM" or "HH:MM:SS" from 00:00 to
# 23:59:59, as seconds after midnight (start, end); NULL for no session.
session_seconds <- function(session, call = caller_call()) {
  if (is.null(session)) return(NULL)
  ok <- is.character(session) && length(session) == 2L && !anyNA(session) &&
    all(grepl("^([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?$", session))
  if (!ok) {
    abort_argument("session", paste0("NULL or two times of day, the start and the end, ",
                                     "such as c(\"09:30\", \"16:00\")"), describe(session), call)
  }
  part <- function(from, to) as.numeric(substr(session, from, to))
  secs <- ifelse(nchar(session) == 8L, part(7L, 8L), 0)
  part(1L, 2L) * 3600 + part(4L, 5L) * 60 + secs
}

# The session code of each bar for the native ledger: 0 outside the
# session, 1 inside it, 2 inside it and the last bar of its session (the
# next bar is outside, or in the next session, or there is none). A bar is
# inside when its time of day on the clock of `tz` lies from the start to
# the end, both included; a session whose end is before its start runs
# over midnight and belongs to the day it started on.
session_bar_codes <- function(index, session, tz, call = caller_call()) {
  must <- "NULL on bars that are not intraday (a session needs bar times of day)"
  if (!inherits(index, "POSIXt")) {
    abort_argument("session", must, if (is.null(index)) "given on bars without times" else
      if (inherits(index, "Date")) "given on daily bars (times of class Date)" else
      sprintf("given on bars whose times are of class %s", class(index)[1L]), call)
  }
  secs <- bar_time_seconds(index)
  # Whether the times increase, and whether their median step is a day or
  # more, in one native pass; times with NA take the plain way below.
  steps <- .Call("vostrel_barStepsInterface", secs, 86400, PACKAGE = "vostrel")
  daily <- if (is.na(steps$median_at_least)) {
    length(secs) > 1L && stats::median(diff(secs)) >= 86400
  } else {
    steps$median_at_least
  }
  if (daily) abort_argument("session", must, "given on daily bars", call)
  tz <- tz %||% attr(index, "tzone")[1L] %||% ""
  se <- session_seconds(session, call)
  if (steps$increasing) {
    zone <- zone_offset_steps(secs, steps$days, tz)
    return(.Call("vostrel_sessionBarCodesInterface", secs, zone$steps, zone$offsets, se[1L],
                 se[2L], PACKAGE = "vostrel"))
  }
  # Times out of order: each bar's offset read on its own.
  local <- secs + zone_offsets(secs, tz)
  tod <- local %% 86400
  day <- local %/% 86400
  if (se[1L] <= se[2L]) {
    inside <- tod >= se[1L] & tod <= se[2L]
  } else {
    inside <- tod >= se[1L] | tod <= se[2L]
    day <- day - (tod <= se[2L])
  }
  n <- length(inside)
  goes_on <- c(inside[-1L] & day[-1L] == day[-n], FALSE)
  as.integer(inside) + (inside & !goes_on)
}

# The offsets from UTC (seconds east) of the zone `tz` at the times `secs`
# (seconds, UTC) on its clock: from as.POSIXlt()'s `gmtoff` where the
# platform gives it, else from the fields of the local date and time.
zone_offsets <- function(secs, tz) {
  lt <- as.POSIXlt(.POSIXct(secs, tz = "UTC"), tz = tz)
  off <- lt$gmtoff
  if (length(off) == length(secs) && !anyNA(off)) return(as.double(off))
  local <- days_from_civil(lt$year + 1900, lt$mon + 1, lt$mday) * 86400 + lt$hour * 3600 +
    lt$min * 60 + lt$sec
  round(local - secs)
}

# The offsets of the zone `tz` over the increasing times `secs`, as steps:
# `offsets[j]` holds from bar `steps[j]` on; `first` is the first bar of
# each UTC day with bars. A zone's offset changes only at
# its transitions, and in the time zone database two changes of a zone's
# offset are at least three days apart (the closest, Africa/Freetown's of
# 1939, 3.99 days), so the bars of one UTC day see at most one change: the
# offsets of the first and the last bar of each day with bars give every
# bar of it, and where they differ the first bar of the new offset is found
# by bisection. Some two lookups a day instead of one a bar.
zone_offset_steps <- function(secs, first, tz) {
  n <- length(secs)
  if (n == 0L) return(list(steps = integer(), offsets = double()))
  last <- c(first[-1L] - 1L, n)
  off <- zone_offsets(secs[c(first, last)], tz)
  from <- off[seq_along(first)]
  to <- off[-seq_along(first)]
  split <- which(from != to)
  third <- FALSE
  change <- bisect_change(first[split], last[split], function(bars, which) {
    at <- zone_offsets(secs[bars], tz)
    third <<- third || any(at != from[split][which] & at != to[split][which])
    at != from[split][which]
  })
  # A third offset inside one day would break the rule above: then each
  # bar's own offset.
  if (third) return(list(steps = seq_len(n), offsets = zone_offsets(secs, tz)))
  steps <- c(first, change)
  o <- order(steps)
  list(steps = steps[o], offsets = c(from, to[split])[o])
}

# For each pair of bars `lo[i]` < `hi[i]`, the first bar after `lo[i]` at
# which `past()` holds, by bisection: past() is FALSE at `lo[i]`, TRUE at
# `hi[i]` and changes once between them. `past(bars, which)` is asked about
# the bars `bars` of the pairs `which`, all at once.
bisect_change <- function(lo, hi, past) {
  repeat {
    open <- which(hi - lo > 1L)
    if (!length(open)) return(hi)
    mid <- (lo[open] + hi[open]) %/% 2L
    p <- past(mid, open)
    hi[open[p]] <- mid[p]
    lo[open[!p]] <- mid[!p]
  }
}

# The per-bar inputs of the native ledger that the settings need: the bar
# times in seconds for the rates (refused on bars without times) and the
# session codes, with `flat_at_close`.
execution_calendar <- function(bars, settings, call = caller_call()) {
  out <- list()
  if (ledger_financed(settings)) {
    secs <- bar_time_seconds(bars$index)
    if (is.null(secs)) {
      arg <- if (settings$borrow_rate > 0) "borrow_rate" else "cash_rate"
      abort_argument(arg, "0 on bars without times (rates accrue over the time between bars)",
                     format(settings[[arg]]), call)
    }
    out$times <- secs
  }
  if (!is.null(settings$session)) {
    out$session <- session_bar_codes(bars$index, settings$session, settings$session_tz, call)
    out$flat_at_close <- settings$flat_at_close
  }
  out
}

# The columns of the trade table the native run writes: those of every
# backtest, then the financing of each trade, which it writes only when a
# rate accrues it.
ledger_table_columns <- c(backtest_trade_columns, "Financing")

# The columns of a trade list as the native ledger reads it: where each
# trade enters and exits, its side and weight, and its levels.
ledger_trade_columns <- c("Entry", "Exit", "Side", "Weight", "StopLoss", "StopTrailing",
                          "ProfitTarget", "MaxDuration")

# The trades of `trade_list` in the form the native ledger reads them: the
# indicator `ind` at each entry gives the side and the weight; with
# `levels` (one value per trade of the stop loss, trailing stop, profit
# target and time limit), the levels too. The batch plays each level set of
# its own on the same trades and takes them without.
ledger_trade_inputs <- function(trade_list, ind, levels = NULL) {
  position <- ind[trade_list$Entry]
  cols <- list(trade_list$Entry, trade_list$Exit, as.integer(sign(position)), abs(position))
  if (!is.null(levels)) {
    cols <- c(cols, list(levels$stop_loss, levels$stop_trailing, levels$profit_target,
                         levels$max_duration))
  }
  names(cols) <- ledger_trade_columns[seq_along(cols)]
  cols
}

# Whether the checked `entry` fills at the next open; vectorised.
ledger_next_open <- function(entry) entry == "next_open"

# The checked execution settings `settings` (one value each, or one per
# level set of the batch) in the form the native ledger reads them.
ledger_settings <- function(settings) {
  # `[[` rather than `$`, which matches names partially and costs a third
  # more on the thirty settings of a backtest.
  out <- list(
    tick_size = as.double(settings[["tick_size"]]),
    next_open = ledger_next_open(settings[["entry"]]),
    entry_order = match(settings[["entry_order"]], execution_entry_orders) - 1L,
    entry_offset = as.double(settings[["entry_offset"]]),
    entry_expiry = as.integer(settings[["entry_expiry"]]),
    reenter = as.logical(settings[["reenter"]]),
    cooldown = as.integer(settings[["cooldown"]]),
    commission = as.double(settings[["commission"]]),
    commission_fixed = as.double(settings[["commission_fixed"]]),
    slippage = as.double(settings[["slippage"]]),
    capital = as.double(settings[["capital"]]),
    size = as.double(settings[["size"]]),
    size_type = match(settings[["size_type"]], execution_size_types) - 1L,
    whole_units = as.logical(settings[["whole_units"]]),
    relative = as.logical(settings[["relative"]])
  )
  # Financing and margin calls, where the settings have them (checked
  # settings always do; without them the ledger books none).
  if (!is.null(settings[["borrow_rate"]])) {
    out <- c(out, list(
      borrow_rate = as.double(settings[["borrow_rate"]]),
      cash_rate = as.double(settings[["cash_rate"]]),
      cash_interest = as.logical(settings[["cash_interest"]]),
      maintenance_margin = as.double(settings[["maintenance_margin"]])
    ))
  }
  out
}

# Whether any holding-time limit of `settings` (checked) is set; vectorised.
ledger_capped <- function(settings) {
  settings$min_long > 0L | settings$min_short > 0L | settings$max_long >= 0L |
    settings$max_short >= 0L
}

# The holding-time limits as the key of the trade list they make, "-" for
# none: the rows of a sweep with the same key share one trade list.
# Vectorised over the limits, each checked.
ledger_cap_key <- function(settings) {
  ifelse(ledger_capped(settings), paste(settings$min_long, settings$max_long, settings$min_short,
                       settings$max_short, settings$discard_overridden), "-")
}

# The holding-time limits among the checked `settings`, in the order the
# native run reads them, and the levels.
ledger_cap_names <- c("min_short", "min_long", "max_short", "max_long", "discard_overridden")
ledger_level_names <- c("stop_loss", "stop_trailing", "profit_target", "max_duration")

# backtest() from its checked arguments in one native run: the indicator
# `ind` (checked there for its range), with `check_bars` the bars (as
# check_bar_prices() checks them), the holding-time limits and the
# trade list, the levels of `settings` (one value, one per trade or one per
# bar, checked there as backtest_levels() checks them), the tick against
# the bars, and the ledger. Returns the trade table (without times), the
# per-bar returns, equity and drawdown, the trades skipped and the bar of
# ruin. With `buy_and_hold`, also the close as a plain vector (`close`) and
# the buy-and-hold benchmark's `returns`, `equity` and `drawdown`
# (`benchmark`), as benchmark_series() computes them.
execution_ledger <- function(bars, ind, settings, call = caller_call(), buy_and_hold = FALSE,
                             check_bars = FALSE) {
  caps <- if (ledger_capped(settings)) settings[ledger_cap_names]
  execution <- c(ledger_settings(settings),
                 list(buy_and_hold = buy_and_hold, check_bars = check_bars,
                      scale_adjust = identical(settings$scaling, "adjust")),
                 execution_calendar(bars, settings, call))
  out <- withCallingHandlers(
    .Call("vostrel_backtestInterface", bars$matrix, ind, caps, settings[ledger_level_names],
          execution, ledger_table_columns, exit_label_text, PACKAGE = "vostrel"),
    error = function(e) {
      # A fill that needs a missing price (bars played with check_bars =
      # FALSE): the user's bars are at fault, and the message names the bar.
      if (startsWith(conditionMessage(e), "`ohlc` has NA")) {
        vostrel_abort(paste0(conditionMessage(e), "."), "argument", call = call,
                      argument = "ohlc", parent = e)
      }
    }
  )
  if (!is.null(out$fault)) execution_fault(out, bars, ind, settings, call)
  out
}

# Raises the error of a check the native run found failing (`out` its
# report): the check of backtest()'s R code for that argument, run again
# on it, words the error.
execution_fault <- function(out, bars, ind, settings, call) {
  if (out$fault == 1L) check_indicator_range(ind, call)
  if (out$fault == 2L) {
    arg <- ledger_level_names[[out$level]]
    backtest_levels(settings[[arg]], arg, out$trades, bars$n, integer(), call,
                    whole = arg == "max_duration")
  }
  if (out$fault == 3L) abort_tick_reach(settings$tick_size, out$reach[1L], out$reach[2L], call)
  if (out$fault == 4L) check_bar_prices(bars, settings$relative, call = call)
  vostrel_abort(sprintf("The native run of backtest() reported fault %d, which R does not find.",
                        out$fault), "internal", call = NULL)
}
