# The result of backtest_portfolio(): the native ledger's output made into
# a backtest (through new_backtest(), the one constructor) with the
# portfolio's own parts: cash, the value held in each instrument and the
# figures of each instrument.

portfolio_ledger_trade_columns <- c(
  "Instrument", "Trade", "Entry", "Exit", "EntryAt", "ExitAt", "EntryPrice", "ExitPrice",
  "Gain", "MinPrice", "MaxPrice", "MAE", "MFE", "Reason", "EntryFill", "ExitFill", "Units",
  "Fees", "PnL", "Return", "Financing"
)

# `shown` says which parts only some portfolios have: with an entry order
# (`orders`) the count of cancelled orders of each instrument, with a rate
# above 0 (`financing`) the financing of each trade and instrument and in
# all.
new_portfolio <- function(out, parts, symbols, aligned, ns, relative, entry, capital,
                          cash_sharing, cash_limit, periods_per_year, matched,
                          shown = list(orders = FALSE, financing = FALSE)) {
  k <- length(symbols)
  trades <- portfolio_trade_table(out$trades, parts, symbols, aligned$index, shown$financing)
  # The ledger gives the value matrix with its dimensions, named by the
  # instruments, and makes it only when it is first read: setting them
  # here would copy it.
  value <- out$value
  instruments <- portfolio_instrument_figures(trades, symbols, ns, out$skipped, out$cut,
                                              capital, out$account_ruined, aligned$index)
  if (shown$orders) {
    instruments <- portfolio_figure_after(instruments, "skipped", cancelled = out$cancelled)
  }
  if (shown$financing) {
    instruments <- portfolio_figure_after(
      instruments, "fees",
      financing = vapply(symbols, function(s) sum(trades$Financing[trades$Symbol == s]), 1,
                         USE.NAMES = FALSE))
  }
  x <- new_backtest(trades, out$returns, aligned$index, relative, periods_per_year, matched,
                    capital = capital, equity = out$equity, drawdown = out$drawdown,
                    fees = sum(trades$Fees), skipped = sum(out$skipped),
                    cancelled = sum(out$cancelled), ruined = out$ruined,
                    entry = entry, cash = out$cash, value = value, instruments = instruments,
                    symbols = symbols, cut = sum(out$cut), cash_sharing = cash_sharing,
                    cash_limit = cash_limit)
  if (shown$financing) x$financing <- out$financing
  if (!is.null(out$fills)) {
    raw <- out$trades
    x$fills <- portfolio_fill_table(out$fills, trades, symbols, aligned$index,
                                    portfolio_trade_order(raw[[1L]], raw[[5L]], k))
  }
  x$stats <- backtest_stats(x)
  class(x) <- c("vostrel_portfolio", class(x))
  x
}

# The trades of all instruments in one table, in the order of their entries
# (instruments in their order on a shared time), as backtest() builds its
# own, with the instrument's symbol first.
portfolio_trade_table <- function(raw, parts, symbols, index, financing = FALSE) {
  names(raw) <- portfolio_ledger_trade_columns
  inst <- raw$Instrument
  # Row t of instrument i's trade list is element offset[i] + t of the
  # columns of all the lists bound together.
  offset <- c(0L, cumsum(vapply(parts, function(p) length(p$held), 1L)))[inst]
  at <- offset + raw$Trade
  gather <- function(f) unlist(lapply(parts, f), use.names = FALSE)
  held <- gather(function(p) p$held)[at]
  raw$Position <- if (all(held == trunc(held))) as.integer(held) else held
  raw$StopLoss <- gather(function(p) p$trades$StopLoss)[at]
  raw$StopTrailing <- gather(function(p) p$trades$StopTrailing)[at]
  raw$ProfitTarget <- gather(function(p) p$trades$ProfitTarget)[at]
  raw$WindowLabel <- gather(function(p) p$window_labels)[at]
  entry_at <- raw$EntryAt
  exit_at <- raw$ExitAt
  o <- portfolio_trade_order(inst, entry_at, length(symbols))
  if (!is.null(o)) {
    raw <- lapply(raw, `[`, o)
    entry_at <- entry_at[o]
    exit_at <- exit_at[o]
  }
  trades <- unclass(backtest_trade_table(raw, NULL))
  # The trades that ran to the end of their window, told apart as backtest()
  # tells them.
  ended <- which(raw$Reason == 0L)
  trades$ReasonLabel[ended] <- raw$WindowLabel[ended]
  if (financing) trades$Financing <- raw$Financing
  cols <- c("Symbol", names(trades))
  trades$Symbol <- symbols[raw$Instrument]
  if (!is.null(index)) {
    trades$EntryTime <- index[entry_at]
    trades$ExitTime <- index[exit_at]
    cols <- c(cols[1:3], "EntryTime", "ExitTime", cols[-(1:3)])
  }
  structure(trades[cols], row.names = c(NA_integer_, -length(entry_at)), class = "data.frame")
}

# The rows of the ledger's trades (of instruments `inst` entered on the
# times `entry_at`) in the order of the table, by time and then
# instrument; NULL when they are in that order already.
portfolio_trade_order <- function(inst, entry_at, k) {
  if (!is.unsorted(entry_at * (k + 1) + inst)) return(NULL)
  order(entry_at, inst)
}

# The figures `table` of the instruments with the columns `...` put after
# its column `after`.
portfolio_figure_after <- function(table, after, ...) {
  at <- match(after, names(table))
  add <- data.frame(..., stringsAsFactors = FALSE)
  cbind(table[seq_len(at)], add, table[-seq_len(at)])
}

# One row per instrument: how its trades went and what they brought.
# `ruined` is the time each instrument's account was ruined on, as a
# position on the union of the times; the table gives it as the time itself
# when the bars have times.
portfolio_instrument_figures <- function(trades, symbols, ns, skipped, cut, capital, ruined,
                                         index) {
  k <- length(symbols)
  # Grouped by the instruments' positions, which group faster than a factor.
  g <- match(trades$Symbol, symbols)
  count <- tabulate(g, k)
  # All the sums in one grouping pass, a column each.
  by <- rowsum(cbind(pnl = as.double(trades$PnL), won = as.double(trades$PnL > 0),
                     ret = as.double(trades$Return), fees = as.double(trades$Fees),
                     bars = as.double(trades$Bars)), g, reorder = TRUE)
  sums <- matrix(0, k, ncol(by), dimnames = list(NULL, colnames(by)))
  sums[as.integer(rownames(by)), ] <- by
  avg <- function(v) ifelse(count > 0L, v / count, NA_real_)
  pnl <- sums[, "pnl"]
  data.frame(
    symbol = symbols, bars = ns, trades = count, win_rate = avg(sums[, "won"]),
    avg_gain = avg(sums[, "ret"]), pnl = pnl, fees = sums[, "fees"],
    contribution = pnl / capital, exposure = sums[, "bars"] / ns, cut = cut,
    skipped = skipped, ruined = if (is.null(index)) ruined else index[ruined],
    stringsAsFactors = FALSE
  )
}
