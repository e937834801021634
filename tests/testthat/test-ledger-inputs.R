# The single ledger, the batch of level sets and the portfolio read their
# trade lists and settings through one reader: the same fault is reported in
# the same words by each, with the argument as each caller names it.

inputs_case <- function() {
  bars <- make_bars(6, seed = 3)
  trades <- ledger_trades(c(1, 4), c(3, 6))
  levels <- list(stop_loss = NA_real_, stop_trailing = NA_real_, profit_target = NA_real_,
                 max_duration = 0L, tick_size = 0, next_open = FALSE, entry_order = 0L,
                 entry_offset = 0, entry_expiry = 1L, reenter = FALSE, cooldown = 0L,
                 commission = 0,
                 commission_fixed = 0, slippage = 0, capital = 1, size = 1, size_type = 0L,
                 whole_units = FALSE, relative = TRUE)
  costs <- list(tick_size = 0, commission = 0, commission_fixed = 0, slippage = 0, size = 1,
                size_type = 0, whole_units = 0)
  list(bars = bars, trades = trades, levels = levels, costs = costs)
}

# Each reader on the case, with `trades` (and the size type) changed; the
# error message, or "" when the call succeeds.
inputs_messages <- function(trades, size_type = 0L) {
  x <- inputs_case()
  run <- list(
    ledger = function() {
      native_ledger(x$bars, trades, ledger_settings(size_type = size_type))
    },
    batch = function() {
      .Call("vostrel_batchBacktestInterface", x$bars, trades[c("Entry", "Exit", "Side", "Weight")],
            replace(x$levels, "size_type", list(as.integer(size_type))),
            list(periods_per_year = NULL), 1L, PACKAGE = "vostrel")
    },
    portfolio = function() {
      .Call("vostrel_portfolioLedgerInterface", list(x$bars), list(1:6), list(trades),
            replace(x$costs, "size_type", list(size_type)), 6L, FALSE, TRUE, 1, TRUE, 0L,
            NULL, PACKAGE = "vostrel")
    }
  )
  vapply(run, function(f) {
    tryCatch({
      f()
      ""
    }, error = function(e) {
      expect_true(inherits(e, "std::invalid_argument") || inherits(e, "std::out_of_range"))
      conditionMessage(e)
    })
  }, "")
}

test_that("the three readers word each fault of the trade list and the settings alike", {
  x <- inputs_case()
  cases <- list(
    list(trades = x$trades, expect = ""),
    list(trades = replace(x$trades, "Exit", list(3L)),
         expect = "`%s$Exit` has 1 elements, not one per trade (2)"),
    list(trades = replace(x$trades, "Side", list(c(1L, 1L, 1L))),
         expect = "`%s$Side` has 3 elements, not one per trade (2)"),
    list(trades = ledger_trades(c(1, 2), c(3, 6)),
         expect = "`%s$Entry[2]` is 2, before `%s$Exit[1]` (3): the trades overlap"),
    list(trades = ledger_trades(c(1, 0), c(3, 6)),
         expect = "`%s$Entry[2]` is 0, outside the bars 1 to 6"),
    list(trades = ledger_trades(c(1, 4), c(3, 7)),
         expect = "`%s$Exit[2]` is 7, outside the bars 4 to 6"),
    list(trades = x$trades, size_type = 3L,
         expect = c(ledger = "`settings$size_type` is 3", batch = "`levels$size_type[1]` is 3",
                    portfolio = "`costs$size_type[1]` is 3"))
  )
  names_of <- c(ledger = "trades", batch = "trades", portfolio = "trades[[1]]")
  for (case in cases) {
    got <- inputs_messages(case$trades, if (is.null(case$size_type)) 0L else case$size_type)
    if (length(case$expect) == 1L) {
      want <- vapply(names_of, function(nm) gsub("%s", nm, case$expect, fixed = TRUE), "")
    } else {
      want <- paste0(case$expect, ", not 0 (equity), 1 (value) or 2 (units)")
      names(want) <- names(case$expect)
    }
    expect_identical(got, want[names(got)], label = want[[1]])
  }
})
