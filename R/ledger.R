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

# The execution settings among `settings` (a list with one element per
# argument of backtest()), checked and in the form the ledger reads.
execution_settings <- function(settings, call) {
  settings$entry <- check_choice(settings$entry, "entry", execution_entries, call)
  settings$entry_order <- check_choice(settings$entry_order, "entry_order",
                                       execution_entry_orders, call)
  # An offset of 1 or more would rest a limit at a price of 0 or past it.
  settings$entry_offset <- check_amount(settings$entry_offset, "entry_offset", below = 1,
                                        call = call)
  settings$entry_expiry <- check_whole(settings$entry_expiry, "entry_expiry", lower = 1,
                                       call = call)
  check_flag(settings$reenter, "reenter", call = call)
  settings$cooldown <- check_whole(settings$cooldown, "cooldown", lower = 0, call = call)
  settings$scaling <- check_choice(settings$scaling, "scaling", execution_scalings, call)
  settings$size_type <- check_choice(settings$size_type, "size_type", execution_size_types,
                                     call)
  settings$commission <- check_amount(settings$commission, "commission", call = call)
  settings$commission_fixed <- check_amount(settings$commission_fixed, "commission_fixed",
                                            call = call)
  # A slippage of 1 or more would move a sell fill to 0 or past it.
  settings$slippage <- check_amount(settings$slippage, "slippage", below = 1, call = call)
  settings$capital <- check_amount(settings$capital, "capital", strict = TRUE, call = call)
  settings$size <- check_amount(settings$size, "size", call = call)
  check_flag(settings$whole_units, "whole_units", call = call)
  settings <- financing_settings(settings, call)
  # A session decides which bars a market entry fills on; resting orders
  # and re-entries do not follow it yet, so they are not combined with one.
  if (!is.null(settings$session)) {
    if (settings$entry_order != "market") {
      vostrel_abort(paste0("`entry_order = \"", settings$entry_order, "\"` cannot be combined ",
                           "with a `session` yet: entries inside a session are market orders."),
                    "unsupported", call = call, argument = "entry_order")
    }
    if (settings$reenter) {
      vostrel_abort(paste0("`reenter = TRUE` cannot be combined with a `session` yet."),
                    "unsupported", call = call, argument = "reenter")
    }
  }
  if (settings$scaling != "none") scaling_supported(settings, call)
  settings
}

# Scaled positions are played with market entries, without re-entry or
# sessions: any of these beside `scaling = "adjust"` is refused, naming it.
scaling_supported <- function(settings, call) {
  refuse <- function(arg, given) {
    vostrel_abort(sprintf("`%s` cannot be combined with `scaling = \"%s\"` yet.", given,
                          settings$scaling), "unsupported", call = call, argument = arg)
  }
  if (settings$entry_order != "market") {
    refuse("entry_order", sprintf("entry_order = \"%s\"", settings$entry_order))
  }
  if (settings$reenter) refuse("reenter", "reenter = TRUE")
  if (!is.null(settings$session)) refuse("session", "session")
}

# Financing, margin and sessions: the checks of execution_settings() that
# need no bars. The session stays as given (its times of day as text), so
# that checked settings pass the check again; execution_calendar() reads it
# on the bars.
financing_settings <- function(settings, call) {
  settings$borrow_rate <- check_amount(settings$borrow_rate, "borrow_rate", call = call)
  settings$cash_rate <- check_amount(settings$cash_rate, "cash_rate", call = call)
  check_flag(settings$cash_interest, "cash_interest", call = call)
  settings$maintenance_margin <- check_amount(settings$maintenance_margin, "maintenance_margin",
                                              call = call)
  session_seconds(settings$session, call)
  if (!is.null(settings$session_tz)) check_time_zone(settings$session_tz, "session_tz", call)
  check_flag(settings$flat_at_close, "flat_at_close", call = call)
  if (settings$flat_at_close && is.null(settings$session)) {
    abort_argument("flat_at_close", "FALSE without a `session` to close at", "TRUE", call)
  }
  settings
}

# The arguments of financing, margin and sessions, at their defaults in
# backtest(); backtest_portfolio() takes none of them yet.
financing_args <- c("borrow_rate", "cash_rate", "cash_interest", "maintenance_margin",
                    "session", "session_tz", "flat_at_close")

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
  if (length(secs) > 1L && stats::median(diff(secs)) >= 86400) {
    abort_argument("session", must, "given on daily bars", call)
  }
  tz <- tz %||% attr(index, "tzone")[1L] %||% ""
  # The bar times on the clock of `tz`, as seconds since a local midnight
  # of 1970: from the zone's offsets where the platform gives them, else
  # from the fields of the local date and time.
  lt <- as.POSIXlt(index, tz = tz)
  off <- lt$gmtoff
  local <- if (length(off) == length(secs) && !anyNA(off)) {
    secs + off
  } else {
    days_from_civil(lt$year + 1900, lt$mon + 1, lt$mday) * 86400 + lt$hour * 3600 +
      lt$min * 60 + lt$sec
  }
  tod <- local %% 86400
  day <- local %/% 86400
  se <- session_seconds(session, call)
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
  out <- list(
    tick_size = as.double(settings$tick_size),
    next_open = ledger_next_open(settings$entry),
    entry_order = match(settings$entry_order, execution_entry_orders) - 1L,
    entry_offset = as.double(settings$entry_offset),
    entry_expiry = as.integer(settings$entry_expiry),
    reenter = as.logical(settings$reenter),
    cooldown = as.integer(settings$cooldown),
    commission = as.double(settings$commission),
    commission_fixed = as.double(settings$commission_fixed),
    slippage = as.double(settings$slippage),
    capital = as.double(settings$capital),
    size = as.double(settings$size),
    size_type = match(settings$size_type, execution_size_types) - 1L,
    whole_units = as.logical(settings$whole_units),
    relative = as.logical(settings$relative)
  )
  # Financing and margin calls, where the settings have them (checked
  # settings always do; without them the ledger books none).
  if (!is.null(settings$borrow_rate)) {
    out <- c(out, list(
      borrow_rate = as.double(settings$borrow_rate),
      cash_rate = as.double(settings$cash_rate),
      cash_interest = as.logical(settings$cash_interest),
      maintenance_margin = as.double(settings$maintenance_margin)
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
  execution <- ledger_settings(settings)
  execution$buy_and_hold <- buy_and_hold
  execution$check_bars <- check_bars
  execution$scale_adjust <- identical(settings$scaling, "adjust")
  execution <- c(execution, execution_calendar(bars, settings, call))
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

# The arguments of entry orders, re-entry and scaling, which
# backtest_portfolio() takes but does not play yet (see
# portfolio_defaults_only()).
execution_order_args <- c("entry_order", "entry_offset", "entry_expiry", "reenter", "cooldown",
                          "scaling")
