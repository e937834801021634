# Figures, spans and directions as text, for the printed output of
# backtests and sweeps.

# The bars a backtest `x` covers, for headers:
# "1258 bars from 2014-01-02 to 2018-12-31" or "1258 bars".
span_text <- function(x) {
  n <- length(x$returns)
  txt <- sprintf("%d bar%s", n, if (n == 1L) "" else "s")
  if (!is.null(x$index) && n > 0L) {
    txt <- sprintf("%s from %s to %s", txt, format(x$index[1L]), format(x$index[n]))
  }
  txt
}

# Fractions as per cent with two decimals, NA as "NA".
format_pct <- function(v) {
  ifelse(is.na(v), "NA", sprintf("%.2f%%", 100 * v))
}

# Numbers with a fixed number of decimals, NA as "NA".
format_number <- function(v, digits = 2) {
  ifelse(is.na(v), "NA", formatC(v, format = "f", digits = digits))
}

# Counts as whole numbers, NA as "NA".
format_count <- function(v) {
  ifelse(is.na(v), "NA", format(v, scientific = FALSE, trim = TRUE))
}

# A return or a drawdown in the unit of the mode: per cent in relative mode,
# money in absolute mode.
format_amount <- function(v, relative) {
  if (relative) format_pct(v) else format_number(v, 4)
}

# An amount of money: four significant digits, thousands separated.
format_money <- function(v) {
  ifelse(is.na(v), "NA", format(signif(v, 4), big.mark = ",", scientific = FALSE, trim = TRUE))
}

# The account's events worth a line of their own: fees paid, trades
# skipped, ruin. `x` is a backtest; returns a character vector, empty when
# there is nothing to say.
account_notes <- function(x) {
  notes <- character()
  fees <- x$fees %||% 0
  if (is.na(fees)) {
    notes <- c(notes, "fees paid unknown (a fill at a missing or zero price)")
  } else if (fees > 0) {
    notes <- c(notes, sprintf("fees paid %s (%s of the starting capital)", format_money(fees),
                              format_pct(fees / (x$capital %||% 1))))
  }
  skipped <- x$skipped %||% 0L
  if (isTRUE(skipped > 0L)) {
    notes <- c(notes, sprintf("%d trade%s not entered (no units to buy, or the account ruined)",
                              skipped, if (skipped == 1L) "" else "s"))
  }
  ruined <- x$ruined %||% NA_integer_
  if (!is.na(ruined)) {
    when <- if (is.null(x$index)) sprintf("bar %d", ruined) else format(x$index[ruined])
    notes <- c(notes, sprintf("the account was ruined (equity 0 or less) on %s and opened no trade after it",
                              when))
  }
  notes
}

# Whether the Sharpe ratio of backtest `x` is annualised.
sharpe_basis_text <- function(x) {
  if (is.null(x$periods_per_year)) "per bar" else "annualised"
}

# Which way a statistic is better, for headers: "higher is better".
direction_text <- function(metric) {
  if (metric %in% stat_lower_better) "lower is better" else "higher is better"
}
