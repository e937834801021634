#' Read bars from a CSV file
#'
#' Reads a CSV file of bars, one row per bar, into an xts object ready for
#' [backtest()] and the other functions that take bars. The file is read
#' with `data.table::fread()` when data.table is installed, else with
#' [utils::read.csv()]; both give the same result.
#'
#' The time column is read as text and parsed by the parser that
#' [backtest()] uses for bar times held as text: ISO 8601 dates
#' (`2014-01-02`) and date-times (`2014-01-02 09:30:00`,
#' `2014-01-02T09:30:00.250`), a value with an offset (`Z`, `+01:00`,
#' `-0500`) at that offset, a value without one on the clock of `tz`. A
#' file of dates only gives an index of class `Date`, any time of day one of
#' class `POSIXct` in `tz`. A value that is not such a date or date-time (a
#' `01/02/2014`, an empty cell, a time that the clock of `tz` skips) is an
#' error that names it and its row; the times must increase strictly.
#'
#' The open, high, low and close are found by their names as [backtest()]
#' finds them (`Open`, `SPY.Close`, `o`, in any case; an adjusted close is
#' never the close). Cells `NA`, `null` (as Yahoo writes them) and empty
#' cells of the price columns are `NA`.
#'
#' @section Adjusted prices:
#' An adjusted close (a column named `Adj Close`, `Adj.Close`, `adj_close`
#' or `SPY.Adjusted`) carries the splits and dividends after each bar. With
#' `adjust = TRUE`, each bar's open, high, low and close are multiplied by
#' its adjusted close over its close, so the close becomes the adjusted close
#' and every bar keeps its shape (the high stays the high), while a split or
#' a dividend no longer shows as a gap between two bars. The adjusted close
#' column is then left out, as it equals the close. Volume and other columns
#' are kept as they are. With `adjust = FALSE` the prices are as in the file
#' and the adjusted close is kept as a column of its own.
#'
#' The package ships such a file: `system.file("extdata", "aapl-split.csv",
#' package = "vostrel")` holds Apple's daily bars of April to June 2014 as
#' they were traded, in the layout of a Yahoo download, across the 7-for-1
#' split of 9 June 2014 and the dividend that went ex on 8 May 2014 (built
#' from [aapl] by `data-raw/aapl-split.R`).
#'
#' @param file The path of the CSV file.
#' @param time The time column: its name or position, or two of them (a
#'   date and a time of day, such as `c("Date", "Time")`), joined with a
#'   space before parsing. `NULL` (the default) takes the first column
#'   whose name says it holds times (`Date`, `Time`, `Datetime`,
#'   `Timestamp`, `Gmt time`, ...).
#' @param tz The time zone of date-times written without an offset, and of
#'   the index: a name R knows (see [OlsonNames()]).
#' @param adjust `TRUE` to adjust the open, high, low and close by the
#'   adjusted close; see Adjusted prices.
#' @param sep The field separator.
#' @return An xts object (the package xts must be installed) with the
#'   columns `Open`, `High`, `Low` and `Close`, followed by the file's other
#'   numeric columns under their names as in the file (`Volume`,
#'   `Adj Close`, ...); text columns other than the time are left out.
#' @seealso [backtest()], which takes the result.
#' @export
#' @examplesIf requireNamespace("xts", quietly = TRUE)
#' file <- system.file("extdata", "aapl-split.csv", package = "vostrel")
#' bars <- read_bars(file)
#' head(bars, 3)
#' adjusted <- read_bars(file, adjust = TRUE)
#' head(adjusted, 3)
read_bars <- function(file, time = NULL, tz = "UTC", adjust = FALSE, sep = ",") {
  read_bars_with(file, time, tz, adjust, sep, read_bars_reader(), current_call())
}

# The reader of CSV files: "fread" when data.table is installed, else "base".
read_bars_reader <- function() {
  if (requireNamespace("data.table", quietly = TRUE)) "fread" else "base"
}

# read_bars() with the reader `reader`, reporting errors against `call`.
read_bars_with <- function(file, time, tz, adjust, sep, reader, call) {
  if (!requireNamespace("xts", quietly = TRUE)) {
    vostrel_abort("read_bars() returns an xts object and needs the package xts; install it with install.packages(\"xts\").",
                  "package", call = call)
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file) ||
      dir.exists(file)) {
    abort_argument("file", "the path of one CSV file that exists", describe(file), call)
  }
  check_time_zone(tz, "tz", call)
  check_flag(adjust, "adjust", call)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) || nchar(sep) != 1L) {
    abort_argument("sep", "one character", describe(sep), call)
  }
  header <- read_bars_names(file, sep, reader)
  cols <- read_bars_time_columns(header, time, call)
  x <- read_bars_table(file, sep, cols, reader)
  text <- if (length(cols) == 2L) paste(x[[cols[1L]]], x[[cols[2L]]]) else x[[cols]]
  where <- sprintf("time column \"%s\"", paste(names(x)[cols], collapse = "\" and \""))
  times <- bar_text_times(text, where, "file", tz, call)
  # Other time columns (a second date) are left out, so that only the
  # column chosen gives the times.
  x <- x[-cols]
  x <- x[!ohlc_time_columns(x)]
  prices <- ohlc_prices(x, "file", call)
  ohlc_check_times(times, "file", call)
  bars <- cbind(Open = prices$open, High = prices$high, Low = prices$low, Close = prices$close)
  rest <- x[-ohlc_column_positions(names(x))$positions]
  rest <- rest[vapply(rest, function(v) is.numeric(v) && !is.object(v), logical(1))]
  if (adjust) {
    adjusted <- grep(ohlc_adjusted_name, names(rest), ignore.case = TRUE)
    if (length(adjusted) != 1L) {
      abort_argument("adjust", "FALSE for a file without exactly one adjusted close column",
                     sprintf("TRUE for one with the columns %s",
                             paste0("\"", header, "\"", collapse = ", ")), call)
    }
    bars <- bars * (rest[[adjusted]] / prices$close)
    bars[, "Close"] <- rest[[adjusted]]
    rest <- rest[-adjusted]
  }
  if (length(rest)) {
    more <- as.matrix(rest)
    storage.mode(more) <- "double"
    bars <- cbind(bars, more)
  }
  xts::xts(bars, order.by = times)
}

# The column names of the CSV file `file`, as in the file.
read_bars_names <- function(file, sep, reader) {
  if (reader == "fread") {
    return(names(data.table::fread(file, sep = sep, nrows = 0L, showProgress = FALSE)))
  }
  names(utils::read.csv(file, sep = sep, nrows = 1L, check.names = FALSE))
}

# The table in `file`, with the columns at the positions `character` read
# as text, the names as in the file, large whole numbers (a volume) as
# doubles, and "", "NA" and "null" in other columns as NA.
read_bars_table <- function(file, sep, character, reader) {
  na <- c("NA", "", "null")
  if (reader == "fread") {
    return(data.table::fread(file, sep = sep, colClasses = list(character = character),
                             na.strings = na, integer64 = "double", data.table = FALSE,
                             check.names = FALSE, showProgress = FALSE))
  }
  classes <- rep(NA_character_, length(read_bars_names(file, sep, reader)))
  classes[character] <- "character"
  utils::read.csv(file, sep = sep, colClasses = classes, na.strings = na,
                  check.names = FALSE, stringsAsFactors = FALSE, strip.white = TRUE)
}
# The positions of the time column(s) among `names`: `time` given by name or
# position (one or two), or else the first column whose name is a time's.
read_bars_time_columns <- function(names, time, call) {
  must <- sprintf("NULL, or the name or position of the time column (or of a date and a time column) of the file, whose columns are %s",
                  paste0("\"", names, "\"", collapse = ", "))
  if (is.null(time)) {
    j <- grep(ohlc_time_name, names, ignore.case = TRUE)
    if (!length(j)) abort_argument("time", must, "NULL for a file without a column named as a time", call)
    return(j[1L])
  }
  j <- if (is.character(time)) match(time, names) else if (is_plain_number(time) && !is.logical(time)) {
    ifelse(time == trunc(time) & time >= 1 & time <= length(names), as.integer(time), NA_integer_)
  }
  if (is.null(j) || !length(j) || length(j) > 2L || anyNA(j) || anyDuplicated(j)) {
    abort_argument("time", must, describe(time), call)
  }
  j
}
