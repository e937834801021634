#' Write the trades of a backtest to a CSV file
#'
#' Saves `x$trades`, one row per trade with the columns of [backtest()]'s
#' trade table, as comma-separated text with a header line and without row
#' names, as [utils::write.csv()] writes it, text columns in double quotes.
#' A backtest with `scaling = "adjust"` also has a table of its fills,
#' `x$fills`: by default it is written beside the trades, to the same file
#' name with `-fills` before the extension (`trades.csv` and
#' `trades-fills.csv`); `what` writes one of the two tables alone.
#' Times are written as text (`2024-01-31`, or `2024-01-31 15:30:00` for
#' clock times). Whole numbers are written as they are and every other
#' number with as many significant digits as it takes to read back the
#' same number (15 to 17), so that [utils::read.csv()] gives back the
#' values of the backtest exactly.
#'
#' A spreadsheet evaluates a cell that begins with `=`, `+`, `-` or `@` as
#' a formula, quoted or not, and a tab or a carriage return at the start can
#' hide one; a symbol name such as `=HYPERLINK(...)` could then run when
#' the file is opened. As OWASP advises against such CSV injection, a text
#' cell that begins with one of these characters is written with a single
#' quote (`'`) before it, which spreadsheets show as text. Only text
#' columns (such as `Symbol` and `ReasonLabel`) are changed; numbers keep
#' their sign.
#'
#' @param x A [backtest()] result.
#' @param file A file name (in a folder that exists) or a connection.
#' @param what `"all"` for the trades and, when the backtest has them, the
#'   fills in a second file; `"trades"` or `"fills"` for one table, in
#'   `file`. A connection takes one table: with fills, give `what`.
#' @param ... Further arguments to [utils::write.csv()] (for example `na`).
#' @return `file`, invisibly.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind)
#' path <- tempfile(fileext = ".csv")
#' write_trades(bt, path)
#' head(read.csv(path))
write_trades <- function(x, file, what = c("all", "trades", "fills"), ...) {
  call <- current_call()
  if (!inherits(x, "vostrel_backtest")) {
    abort_argument("x", "a backtest() result", describe(x), call)
  }
  connection <- inherits(file, "connection")
  if (!connection) {
    if (!(is.character(file) && length(file) == 1L && !is.na(file) && nzchar(file))) {
      abort_argument("file", "a file name or a connection", describe(file), call)
    }
    check_file_path(file, "file", call)
  }
  what <- check_choice(what, "what", c("all", "trades", "fills"), call)
  if (what == "fills" && is.null(x$fills)) {
    abort_argument("what", paste("\"trades\" or \"all\" for a backtest without fills",
                                 "(fills come with scaling = \"adjust\")"), "\"fills\"", call)
  }
  if (what == "all" && !is.null(x$fills)) {
    if (connection) {
      abort_argument("what", "\"trades\" or \"fills\" for a connection, which takes one table",
                     "\"all\"", call)
    }
    csv_table(x$trades, file, ...)
    csv_table(x$fills, sub("(\\.[^./\\\\]*)?$", "-fills\\1", file), ...)
  } else {
    csv_table(if (what == "fills") x$fills else x$trades, file, ...)
  }
  invisible(file)
}

# Writes the data frame `trades` to `file` as write_trades() does: text
# cells guarded against formulas, numbers with the digits that read back.
csv_table <- function(trades, file, ...) {
  text <- vapply(trades, function(col) is.character(col) || is.factor(col), TRUE)
  doubles <- vapply(trades, function(col) is.double(col) && !is.object(col), TRUE)
  trades[text] <- lapply(trades[text], csv_text)
  trades[doubles] <- lapply(trades[doubles], csv_number)
  # Only the text columns are quoted: the numbers, now text too, are not.
  write <- function(quote = which(text), ...) {
    utils::write.csv(trades, file, row.names = FALSE, quote = quote, ...)
  }
  write(...)
}

# A text column with every cell that a spreadsheet would read as a formula
# (one beginning with =, +, -, @, a tab or a carriage return) behind a
# single quote.
csv_text <- function(x) {
  x <- as.character(x)
  formula <- which(grepl("^[-=+@\t\r]", x))
  x[formula] <- paste0("'", x[formula])
  x
}

# Doubles as the shortest text of 15, 16 or 17 significant digits that reads
# back as the same number (17 always does); NA stays NA, for `na`.
csv_number <- function(x) {
  out <- sprintf("%.15g", x)
  redo <- which(is.finite(x))
  for (digits in 16:17) {
    redo <- redo[as.double(out[redo]) != x[redo]]
    if (!length(redo)) break
    out[redo] <- sprintf("%.*g", digits, x[redo])
  }
  out[is.na(x) & !is.nan(x)] <- NA_character_
  out
}
