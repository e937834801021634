# Readable names of the exit-reason codes, code 0 first. Apart from 0 and
# 13 to 16 the code is 1 + 4 * kind + point (kind: stop loss, trailing stop,
# profit target; point: open, high, low, close).
exit_reason_labels <- c(
  "window end",
  "stop loss, gap at the open",
  "stop loss, touched by the high",
  "stop loss, touched by the low",
  "stop loss, at the close",
  "trailing stop, gap at the open",
  "trailing stop, touched by the high",
  "trailing stop, touched by the low",
  "trailing stop, at the close",
  "profit target, gap at the open",
  "profit target, touched by the high",
  "profit target, touched by the low",
  "profit target, at the close",
  "maximum duration",
  "liquidation",
  "margin call",
  "session close"
)
exit_reason_codes <- seq_along(exit_reason_labels) - 1L

# How the window of a trade with code 0 ended (see exit_window_labels()),
# and the labels of backtest()'s native run: those of the codes, then these.
exit_window_text <- c("signal", "end of data", "holding limit")
exit_label_text <- c(exit_reason_labels, exit_window_text)

# The labels of the codes `code`, NA for anything else.
exit_reason_text <- function(code) {
  # The ledger's codes are integers in range: indexing the labels with them
  # skips match()'s hash table, a pass of its own over a million trades.
  if (is.integer(code) && length(code) && !anyNA(code) && min(code) >= 0L &&
      max(code) < length(exit_reason_labels)) {
    return(exit_reason_labels[code + 1L])
  }
  exit_reason_labels[match(code, exit_reason_codes)]
}

#' Names of exit reasons
#'
#' Translates the exit-reason codes of [simulate_trade()] and
#' [simulate_trades()] into readable text.
#'
#' | code | reason |
#' |---|---|
#' | 0 | the trade ran to the end of its window ("window end") |
#' | 1, 5, 9 | stop loss, trailing stop or profit target: the bar opened beyond the level and the trade filled at the open ("gap at the open") |
#' | 2, 6 | stop loss or trailing stop of a short trade, touched by the high |
#' | 3, 7 | stop loss or trailing stop of a long trade, touched by the low |
#' | 10 | profit target of a long trade, touched by the high |
#' | 11 | profit target of a short trade, touched by the low |
#' | 4, 8, 12 | stop loss, trailing stop or profit target, filled at the close |
#' | 13 | the maximum duration was reached ("maximum duration") |
#' | 14 | the account was ruined: the equity at a bar's close was 0 or less, and the position was closed at that close ([backtest()] and [backtest_portfolio()] only; "liquidation") |
#' | 15 | the equity at a bar's close was below `maintenance_margin` times the position's value, and the position was closed at that close ([backtest()] only; "margin call") |
#' | 16 | the position was closed at the close of the last bar of its trading session (`flat_at_close`, [backtest()] only; "session close") |
#'
#' In the trades of a [backtest()], the `ReasonLabel` of a trade with code
#' 0 says why its window ended: `"signal"` when the indicator changed (the
#' exit of a signal, or a reversal), `"end of data"` when the indicator still
#' held the trade's position on the last bar, and `"holding limit"` when
#' `max_long` or `max_short` ended it while the indicator still held it.
#' The code stays 0 for all three.
#'
#' @param code Exit-reason codes, integers from 0 to 16 (for instance the
#'   `Reason` column of [simulate_trades()]).
#' @return A character vector like `code` (names kept), `NA` for anything
#'   that is not one of the codes.
#' @examples
#' exit_reason_label(c(0, 3, 7, 10, 13, 14, 15, 16))
#' exit_reason_label(99) # NA
#' @export
exit_reason_label <- function(code) {
  call <- current_call()
  if (!is_plain_number(code) || !is.null(dim(code))) {
    abort_argument("code", sprintf("exit-reason codes (integers from 0 to %d)",
                                   max(exit_reason_codes)), describe(code), call)
  }
  out <- exit_reason_text(as.double(code))
  names(out) <- names(code)
  out
}

# The labels of trades that ran to the end of their window (code 0), told
# apart by the indicator `ind`: at the trade's planned exit bar `planned`
# (from the trade list) the indicator no longer holds the position of its
# signal bar `signal` (a signal exit), or it still does, because the data
# ended there or a holding-time limit cut the trade short.
exit_window_labels <- function(labels, reason, signal, planned, ind) {
  at0 <- which(reason == 0L)
  if (!length(at0)) return(labels)
  n <- length(ind)
  held <- ind[signal[at0]] == ind[planned[at0]]
  # One index into the three labels: ifelse() would build and fill two
  # vectors of the trades' length for each level of nesting.
  which_label <- 1L + held * (1L + (planned[at0] < n))
  labels[at0] <- exit_window_text[which_label]
  labels
}
