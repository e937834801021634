# The execution model and the ledger of backtest(): how signals become
# fills, what each fill costs, how large each trade is, and the money that
# moves. The work itself is one native pass over the bars (the ledger); this
# file checks the settings and hands the trade list over.

execution_entries <- c("close", "next_open")
execution_size_types <- c("equity", "value", "units")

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
  if (!tick_in_reach(tick, price, distance)) {
    abort_argument("tick_size", sprintf(
      "a tick on which the largest level, %s x (1 + %s), is a finite number of ticks",
      format(price), format(distance)
    ), format(tick), call)
  }
  invisible(tick)
}

# The execution settings among `settings` (a list with one element per
# argument of backtest()), checked and in the form the ledger reads.
execution_settings <- function(settings, call) {
  settings$entry <- check_choice(settings$entry, "entry", execution_entries, call)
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
  settings
}

# The ledger of one trade list: `trade_list` from the indicator `ind` (its
# entries are the bars where each position first appears), the per-trade
# levels, and the settings. Returns the native result: the trades entered,
# the per-bar returns, equity and drawdown, the trades skipped and the bar of
# ruin. With `buy_and_hold`, also the close as a plain vector (`close`) and
# the buy-and-hold benchmark's `returns`, `equity` and `drawdown`
# (`benchmark`), as benchmark_series() computes them.
execution_ledger <- function(bars, trade_list, ind, levels, settings, call = caller_call(),
                             buy_and_hold = FALSE) {
  entries <- trade_list$Entry
  held <- ind[entries]
  trades <- list(
    Entry = entries, Exit = trade_list$Exit,
    Side = as.integer(sign(held)), Weight = abs(held),
    StopLoss = levels$stop_loss, StopTrailing = levels$stop_trailing,
    ProfitTarget = levels$profit_target, MaxDuration = levels$max_duration
  )
  native <- list(
    tick_size = settings$tick_size,
    next_open = identical(settings$entry, "next_open"),
    commission = settings$commission,
    commission_fixed = settings$commission_fixed,
    slippage = settings$slippage,
    capital = settings$capital,
    size = settings$size,
    size_type = match(settings$size_type, execution_size_types) - 1L,
    whole_units = settings$whole_units,
    relative = settings$relative,
    buy_and_hold = buy_and_hold
  )
  out <- withCallingHandlers(
    .Call("vostrel_backtestLedgerInterface", bars$matrix, trades, native, PACKAGE = "vostrel"),
    error = function(e) {
      # A fill that needs a missing price (bars played with check_bars =
      # FALSE): the user's bars are at fault, and the message names the bar.
      if (startsWith(conditionMessage(e), "`ohlc` has NA")) {
        vostrel_abort(paste0(conditionMessage(e), "."), "argument", call = call,
                      argument = "ohlc", parent = e)
      }
    }
  )
  # The indicator's value at entry is the position: whole numbers stay
  # integers, as the trade list has them; fractions scale the trade.
  trades <- unclass(out$trades)
  pos <- held[trades$Trade]
  trades$Position <- if (all(pos == trunc(pos))) as.integer(pos) else pos
  out$trades <- trades
  out
}
