#' Per-bar returns of a trade list
#'
#' The return that the trade in progress earns on each bar, times its
#' position. A trade enters at the price of its `Entry` bar, which earns
#' nothing from it; each later bar up to the one before its exit earns the
#' change against the bar before; the exit bar earns the change from the
#' price of the bar before it to the trade's own `ExitPrice`, so that fills
#' at a stop or target are credited at the price actually obtained.
#'
#' Values are assigned, not added: when trades share a bar, the trade that
#' comes later in `trades` decides it. In a reversal the shared bar carries
#' the closing return of the first trade and the second trade starts earning
#' on the bar after it. Bars that no trade covers are 0. Relative returns are
#' simple returns, neither compounded nor summed.
#'
#' @param prices The price each bar is valued at: a numeric vector or a
#'   one-column series (matrix, data frame, xts/zoo), or bar data with
#'   open, high, low and close columns (as for [simulate_trades()]), whose
#'   close is used, which is the price at which simulated trades enter.
#' @param trades A trade list with the columns `Entry`, `Exit`, `Position`
#'   and `ExitPrice`, as returned by [simulate_trades()]. `Entry` must lie
#'   between 1 and the number of bars, `Exit` between 2 and the number of
#'   bars; positions must not be `NA`. A missing exit price makes its bar
#'   `NaN`.
#' @param relative `TRUE` for relative returns (0.01 for one per cent),
#'   `FALSE` for price differences.
#' @return One return per bar. A vector with the names of `prices`; for an
#'   xts/zoo input a series of the same class and index (one column
#'   `Return` when `prices` has several columns); for bar data in a matrix or
#'   data frame a vector named by its row names.
#' @examples
#' prices <- c(10, 11, 12, 13)
#' trades <- data.frame(Entry = 1, Exit = 4, Position = 1, ExitPrice = 12.5)
#' trade_returns(prices, trades, relative = FALSE) # 0, 1, 1, 0.5
#' trade_returns(prices, trades)                   # 0, 0.1, 0.0909, 0.0417
#'
#' # A reversal: long from bar 1 to 3, short from bar 3 to 5
#' trades <- data.frame(Entry = c(1, 3), Exit = c(3, 5), Position = c(1, -1),
#'                      ExitPrice = c(12, 14))
#' trade_returns(10:14, trades, relative = FALSE) # 0, 1, 1, -1, -1
#' @export
trade_returns <- function(prices, trades, relative = TRUE) {
  call <- current_call()
  core <- if (inherits(prices, "zoo")) zoo::coredata(prices) else prices
  bar_data <- (is.matrix(core) || is.data.frame(core)) && NCOL(core) > 1L
  values <- if (bar_data) {
    ohlc_prices(prices, "prices", call = call)$close
  } else {
    series_values(prices, "prices", call = call)
  }
  n <- length(values)
  trades_check_list(trades, "trades", c("Entry", "Exit", "Position", "ExitPrice"), call)
  entries <- trades_check_bars(trades$Entry, "trades$Entry", 1, n, call)
  exits <- trades_check_bars(trades$Exit, "trades$Exit", 2, max(n, 2), call)
  if (n < 2L && length(exits)) {
    abort_argument("prices", "at least two bars when there are trades", describe(prices), call)
  }
  positions <- trades_check_positions(trades$Position, "trades$Position", call)
  relative <- check_flag(relative, "relative", call = call)
  out <- .Call("vostrel_calculateReturnsInterface", values, entries, exits, positions,
               as.double(trades$ExitPrice), !relative, PACKAGE = "vostrel")
  returns_shape(prices, core, bar_data, out)
}

# The returns on the time axis of `prices`.
returns_shape <- function(prices, core, bar_data, values) {
  if (!bar_data) return(restore_shape(prices, values))
  if (inherits(prices, "zoo")) {
    out <- restore_shape(prices[, 1L, drop = FALSE], values)
    colnames(out) <- "Return"
    return(out)
  }
  rn <- if (is.data.frame(core)) attr(core, "row.names") else rownames(core)
  if (is.character(rn)) names(values) <- rn
  values
}
