# write_trades(): a CSV that reads back as the trade table, with nothing a
# spreadsheet would run.

export_backtest <- function() {
  bars <- make_bars(120, seed = 7, tick = 0.01)
  ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(bars))
  # Every level set, costs and a capital that is not a power of ten, so that
  # no column is all NA and most values need 16 or 17 digits.
  backtest(bars, ind, stop_loss = 0.02, stop_trailing = 0.03, profit_target = 0.04,
           commission = 7e-4, commission_fixed = 1.3, slippage = 3e-4, capital = 98765)
}

test_that("read.csv() gives back every number of the trade table exactly", {
  bt <- export_backtest()
  path <- tempfile(fileext = ".csv")
  expect_identical(write_trades(bt, path), path)
  back <- utils::read.csv(path)
  trades <- bt$trades
  expect_identical(names(back), names(trades))
  numbers <- names(trades)[vapply(trades, function(col) is.numeric(col) && !is.object(col), TRUE)]
  expect_gt(length(numbers), 15L)
  for (col in numbers) expect_identical(back[[col]], trades[[col]], label = col)
  expect_identical(back$ReasonLabel, trades$ReasonLabel)
  # Whole numbers stay readable, and a missing number is written as `na` says.
  expect_match(readLines(path, 2L)[2], "^[0-9]+,[0-9]+,")
  bt$trades$Gain[2] <- NA
  write_trades(bt, path, na = "")
  expect_identical(utils::read.csv(path)$Gain, bt$trades$Gain)
})

test_that("text cells a spreadsheet would run as a formula are written as text", {
  bt <- export_backtest()
  risky <- c("=HYPERLINK(\"http://example.com\")", "@SUM(1+1)*cmd|' /C calc'!A0", "+1-2",
             "-2+3", "\tTAB", "\rCR", "AAPL", "A=B", NA)
  n <- nrow(bt$trades)
  bt$trades$Symbol <- rep_len(risky, n)
  bt$trades$ReasonLabel <- factor(rep_len(rev(risky), n))
  path <- tempfile(fileext = ".csv")
  write_trades(bt, path)
  neutral <- ifelse(grepl("^[-=+@\t\r]", risky), paste0("'", risky), risky)
  back <- utils::read.csv(path)
  # read.csv() reads a carriage return inside quotes as a line break: that
  # cell is looked for in the text as written.
  kept <- !grepl("\r", rep_len(risky, n))
  expect_identical(back$Symbol[kept], rep_len(neutral, n)[kept])
  kept <- !grepl("\r", rep_len(rev(risky), n))
  expect_identical(back$ReasonLabel[kept], rep_len(rev(neutral), n)[kept])
  expect_true(grepl("\"'\rCR\"", rawToChar(readBin(path, "raw", file.size(path))), fixed = TRUE))
  # The numbers keep their sign: only text columns change.
  expect_identical(back$PnL, bt$trades$PnL)
  expect_true(any(back$PnL < 0))
})

test_that("a path that cannot be written is an error naming it, and nothing is written", {
  bt <- export_backtest()
  missing <- file.path(tempfile(), "trades.csv")
  expect_error(write_trades(bt, missing),
               sprintf(paste("`file` must be a file in a folder that exists,",
                             "not \"%s\" (there is no folder \"%s\")."), missing, dirname(missing)),
               fixed = TRUE, class = "vostrel_error_argument")
  expect_error(write_trades(bt, tempdir()),
               sprintf("`file` must be a file name, not the folder \"%s\"", tempdir()),
               fixed = TRUE, class = "vostrel_error_argument")
  expect_error(backtest_report(bt, tempdir()), "not the folder", class = "vostrel_error_argument")
  expect_false(dir.exists(dirname(missing)))
  # A connection is written as it is.
  con <- textConnection("out", "w", local = TRUE)
  write_trades(bt, con)
  close(con)
  expect_identical(length(out), nrow(bt$trades) + 1L)
})
