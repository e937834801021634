#' Write the trades of a backtest to a CSV file
#'
#' Saves `x$trades`, one row per trade with the columns of [backtest()]'s
#' trade table, as comma-separated text with a header line and without row
#' names: the same as `utils::write.csv(x$trades, file, row.names = FALSE)`.
#' Times are written as text (`2024-01-31`, or `2024-01-31 15:30:00` for
#' clock times), numbers to 15 significant digits.
#'
#' @param x A [backtest()] result.
#' @param file A file name or a connection.
#' @param ... Further arguments to [utils::write.csv()] (for example `na`).
#' @return `file`, invisibly.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind)
#' path <- tempfile(fileext = ".csv")
#' write_trades(bt, path)
#' head(read.csv(path))
write_trades <- function(x, file, ...) {
  call <- current_call()
  if (!inherits(x, "vostrel_backtest")) {
    abort_argument("x", "a backtest() result", describe(x), call)
  }
  if (!(is.character(file) && length(file) == 1L && !is.na(file) && nzchar(file)) &&
      !inherits(file, "connection")) {
    abort_argument("file", "a file name or a connection", describe(file), call)
  }
  utils::write.csv(x$trades, file, row.names = FALSE, ...)
  invisible(file)
}
