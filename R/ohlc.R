# Bar data as users hold it (a numeric matrix, a data frame, an xts or zoo
# object) turned into the four plain price vectors the native code reads.
#
# The one rule for finding the prices: no column that is not a price is ever
# read as one. A column is taken by its name, the bare word or the word after
# a prefix ("Open", "SPY.Open", "spy_open", "SPY Open", or the short "o", "hi"), in
# any case. An adjusted close ("Adj Close", "Adj.Close" from read.csv(),
# "SPY.Adjusted") is not the close, and an exact name wins over a longer one.
# Only bars whose columns carry no price names at all are taken by position,
# the first four, and then only when none of those four is a time or a column
# whose name says it holds something else. Anything in doubt is an error that
# lists the columns and says how to name them.

ohlc_price_words <- c(open = "open|o", high = "high|hi|h", low = "low|lo|l", close = "close|c")

# Names of columns that hold the bar times ("Date", "Timestamp", "Gmt time").
ohlc_time_words <- "date|time|timestamp|datetime|day|index"
ohlc_time_name <- sprintf("^(.*[._ ])?(%s)$", ohlc_time_words)

# Names of an adjusted close ("Adj Close", "Adj.Close", "SPY.Adjusted").
ohlc_adjusted_name <- "(^|[._ ])adj(usted)?([._ ]?close)?$"

# Names that say a column holds something other than a price.
ohlc_not_price <- sprintf(
  "^(.*[._ ])?(%s|volume|vol|adj[._ ]?close|adjusted|symbol|ticker|open[._ ]?interest|oi|count|trades)$",
  ohlc_time_words
)

# Where each price is among `names` (`time`: which columns hold times), as
# list(positions = the four positions or NULL, problem = why not, or NULL).
ohlc_column_positions <- function(names, time = logical(length(names))) {
  # The common case at once: the four bare words first, each only once. An
  # exact name wins over any other candidate, so the rules give 1:4.
  lower <- tolower(names)
  if (identical(lower[1:4], c("open", "high", "low", "close")) && !any(time[1:4]) &&
      !anyDuplicated(lower)) {
    return(list(positions = 1:4, problem = NULL))
  }
  if (is.null(names) || all(is.na(names) | !nzchar(names))) {
    if (any(time[1:4], na.rm = TRUE)) {
      return(list(positions = NULL, problem = "one of its first four columns holds times"))
    }
    return(list(positions = 1:4, problem = NULL))
  }
  names[is.na(names)] <- ""
  adjusted <- grepl(ohlc_adjusted_name, names, ignore.case = TRUE)
  problems <- character()
  found <- integer(4)
  names(found) <- names(ohlc_price_words)
  any_hit <- FALSE
  for (price in names(ohlc_price_words)) {
    words <- ohlc_price_words[[price]]
    hit <- which(grepl(sprintf("(^|[._ ])(%s)$", words), names, ignore.case = TRUE) &
                   !adjusted & !time)
    if (length(hit)) any_hit <- TRUE
    if (length(hit) > 1L) {
      # An exact name wins over one with a prefix, the full word over a letter.
      exact <- hit[grepl(sprintf("^(%s)$", price), names[hit], ignore.case = TRUE)]
      if (length(exact) != 1L) {
        exact <- hit[grepl(sprintf("(^|[._ ])%s$", price), names[hit], ignore.case = TRUE)]
      }
      if (length(exact) == 1L) hit <- exact
    }
    if (length(hit) == 1L) {
      found[[price]] <- hit
    } else if (length(hit)) {
      problems <- c(problems, sprintf("%d columns could be the %s (%s)", length(hit), price,
                                      paste0("\"", names[hit], "\"", collapse = ", ")))
    } else {
      problems <- c(problems, sprintf("no %s column", price))
    }
  }
  if (!length(problems)) {
    if (anyDuplicated(found)) {
      return(list(positions = NULL, problem = "one column matches two prices"))
    }
    return(list(positions = unname(found), problem = NULL))
  }
  if (!any_hit) {
    # No price names at all: the first four columns, unless one of them is
    # plainly something else.
    other <- time[1:4] | grepl(ohlc_not_price, names[1:4], ignore.case = TRUE)
    if (!any(other, na.rm = TRUE)) return(list(positions = 1:4, problem = NULL))
    bad <- which(other)[1L]
    return(list(positions = NULL, problem = sprintf(
      "no price names, and its column %d (\"%s\") is not a price", bad, names[bad])))
  }
  list(positions = NULL, problem = paste(problems, collapse = "; "))
}

# Stops with an error that lists the columns of `ohlc` and says how to name
# the prices, when ohlc_column_positions() could not place them.
ohlc_abort_columns <- function(names, problem, arg, call) {
  shown <- if (length(names) > 12L) c(names[1:12], "...") else names
  abort_argument(
    arg,
    sprintf(paste0("bar data whose open, high, low and close columns can be told apart, ",
                   "not one with the columns %s (%s). Name them Open, High, Low and Close ",
                   "(a prefix as in SPY.Close is fine), or pass only the four price ",
                   "columns, in that order"),
            paste(shown, collapse = ", "), problem),
    call = call
  )
}

# The prices of `ohlc` as `list(open, high, low, close, index, n)`: four
# plain double vectors of length `n`, and the times of the bars (from
# ohlc_times(); NULL without times) so results can be given back on the
# same time axis. Times must increase strictly.
# `call` is the call reported in errors; by default the function that called
# this one (taken at once: evaluated later, deeper in the stack, it would
# name a helper instead).
ohlc_prices <- function(ohlc, arg = "ohlc", call = caller_call()) {
  must <- "bar data with open, high, low and close columns (a numeric matrix, a data frame or an xts/zoo object)"
  index <- NULL
  x <- ohlc
  if (inherits(x, "zoo")) {
    index <- zoo::index(x)
    x <- zoo::coredata(x)
  }
  if (is.data.frame(x)) {
    if (ncol(x) < 4L) abort_argument(arg, must, describe(ohlc), call)
    time <- ohlc_time_columns(x)
    if (is.null(index)) index <- ohlc_times(x, time, arg, call)
    found <- ohlc_column_positions(names(x), unname(time))
    if (is.null(found$positions)) ohlc_abort_columns(names(x), found$problem, arg, call)
    pos <- found$positions
    cols <- lapply(pos, function(j) x[[j]])
    ok <- vapply(cols, function(v) (is.double(v) || is.integer(v)) && !is.factor(v) &&
                   is.null(dim(v)), logical(1))
    if (!all(ok)) {
      bad <- names(x)[pos[!ok][1L]]
      abort_argument(arg, must, sprintf("a data frame whose column \"%s\" is %s",
                                        bad, describe(cols[[which(!ok)[1L]]])), call)
    }
  } else if (is.matrix(x)) {
    if (!(is.double(x) || is.integer(x))) {
      abort_argument(arg, must, sprintf("a %s matrix", typeof(x)), call)
    }
    if (ncol(x) < 4L) {
      abort_argument(arg, must, sprintf("a matrix with %d columns", ncol(x)), call)
    }
    found <- ohlc_column_positions(colnames(x))
    if (is.null(found$positions)) ohlc_abort_columns(colnames(x), found$problem, arg, call)
    pos <- found$positions
    cols <- lapply(pos, function(j) x[, j])
    if (is.null(index)) index <- ohlc_row_times(rownames(x), arg, call)
  } else {
    abort_argument(arg, must, describe(ohlc), call)
  }
  ohlc_check_times(index, arg, call)
  # as.double() drops every attribute and returns a plain double column as
  # it is, without a copy.
  cols <- lapply(cols, as.double)
  list(open = cols[[1L]], high = cols[[2L]], low = cols[[3L]], close = cols[[4L]],
       index = index, n = length(cols[[1L]]))
}

# Which columns of the data frame `x` hold bar times: those of class Date
# or POSIXct, and text (character or factor) under a time's name, such as
# the "Date" that read.csv() leaves as text.
ohlc_time_columns <- function(x) {
  classed <- vapply(x, is_time_class, logical(1))
  text <- vapply(x, function(v) is.character(v) || is.factor(v), logical(1))
  named <- grepl(ohlc_time_name, names(x), ignore.case = TRUE)
  unname(classed | (text & named))
}

is_time_class <- function(v) inherits(v, c("Date", "POSIXt"))

# The times of the bars of the data frame `x`, whose columns `time` hold
# times (from ohlc_time_columns()): the first Date or POSIXct column, else
# the first time column held as text, read by parse_iso_times(), else
# character row names that hold times; NULL without any.
ohlc_times <- function(x, time, arg, call) {
  classed <- which(time & vapply(x, is_time_class, logical(1)))
  if (length(classed)) return(x[[classed[1L]]])
  if (any(time)) {
    j <- which(time)[1L]
    return(bar_text_times(x[[j]], sprintf("time column \"%s\"", names(x)[j]), arg, call = call))
  }
  rows <- .row_names_info(x, type = 0L)
  if (is.character(rows)) ohlc_row_times(rows, arg, call) else NULL
}

# The times that character row names hold (as xts::sample_matrix and
# as.data.frame() of an xts object have them); NULL for row names that
# are labels rather than dates ("1", "2", ... or "AAPL"). Row names of
# which any looks like a date are times, and must all parse.
ohlc_row_times <- function(rows, arg, call) {
  if (is.null(rows) || !any(grepl(date_like_regex, rows))) return(NULL)
  bar_text_times(rows, "row names", arg, call = call)
}

# Bar times must increase strictly: shuffled or newest-first rows would be
# played out of order, and a repeated time is a repeated bar. One pass
# without allocating for the usual, sorted case.
ohlc_check_times <- function(index, arg, call) {
  if (is.null(index) || length(index) < 2L) {
    if (length(index) == 1L && is.na(index)) ohlc_abort_time(index, 1L, arg, call)
    return(invisible())
  }
  t <- if (is.numeric(index) || inherits(index, c("Date", "POSIXct"))) {
    unclass(index)
  } else {
    tryCatch(as.numeric(index), error = function(e) NULL, warning = function(w) NULL)
  }
  if (is.null(t) || !is.numeric(t)) return(invisible())
  attributes(t) <- NULL
  sorted <- !anyNA(t) && !is.unsorted(t, strictly = TRUE)
  if (sorted) return(invisible())
  na <- which(is.na(t))
  step <- which(diff(t) <= 0)
  first <- min(c(na, step + 1L))
  ohlc_abort_time(index, first, arg, call)
}

ohlc_abort_time <- function(index, i, arg, call) {
  got <- if (is.na(index[i])) {
    sprintf("row %d without a time", i)
  } else if (index[i] == index[i - 1L]) {
    sprintf("row %d (%s) at the same time as row %d", i, format(index[i]), i - 1L)
  } else {
    sprintf("row %d (%s) before row %d (%s)", i, format(index[i]), i - 1L,
            format(index[i - 1L]))
  }
  abort_argument(arg, "bars in strictly increasing time order, one row per time", got, call)
}

# The n x 4 double matrix (open, high, low, close) the batch simulation reads.
ohlc_matrix <- function(prices) {
  m <- c(prices$open, prices$high, prices$low, prices$close)
  dim(m) <- c(prices$n, 4L)
  m
}

# The bars as the simulations read them: `matrix` (open, high, low and close
# in its first four columns, for the native code), `index` and `n`. A double
# matrix whose first four columns already are the prices (an xts object
# included) goes to the native code as it is, without a copy: it is read in
# place, further columns ignored. Every other shape is taken apart by
# ohlc_prices() and bound anew.
ohlc_bars <- function(ohlc, arg = "ohlc", call = caller_call()) {
  # dim() and dimnames() are primitives, where nrow(), ncol(), colnames()
  # and rownames() are closures around them: a small backtest feels each.
  if (is.matrix(ohlc) && is.double(ohlc) && dim(ohlc)[2L] >= 4L &&
      ohlc_prices_first(dimnames(ohlc)[[2L]])) {
    n <- dim(ohlc)[1L]
    rows <- dimnames(ohlc)[[1L]]
    index <- if (inherits(ohlc, "zoo")) zoo::index(ohlc) else
      if (!is.null(rows)) ohlc_row_times(rows, arg, call)
    if (!is.null(index)) ohlc_check_times(index, arg, call)
    return(list(matrix = ohlc, index = index, n = n))
  }
  prices <- ohlc_prices(ohlc, arg, call = call)
  list(matrix = ohlc_matrix(prices), index = prices$index, n = prices$n)
}

# Whether the columns named `names` (none holding times) have the prices
# in their first four, as ohlc_column_positions() places them. The four
# bare words alone, the names of most bar matrices, are that at once.
ohlc_prices_first <- function(names) {
  identical(names, ohlc_bare_names) ||
    identical(ohlc_column_positions(names)$positions, 1:4)
}
ohlc_bare_names <- c("Open", "High", "Low", "Close")

# The close of the bars `bars` (from ohlc_bars()) as a plain vector, read
# from the matrix without the subsetting methods of xts or zoo.
ohlc_close <- function(bars) {
  close <- .subset(bars$matrix, seq.int(ohlc_column_start(bars$n, 4L), length.out = bars$n))
  attributes(close) <- NULL
  close
}

# The position of the first element of column `j` of a matrix of `n` rows,
# computed in doubles: (j - 1) * n + 1 in integers overflows beyond
# 715,827,882 rows, and seq.int() then starts from NA.
ohlc_column_start <- function(n, j) {
  (j - 1) * as.double(n) + 1
}
