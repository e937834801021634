# Bar data as users hold it (a numeric matrix, a data frame, an xts or zoo
# object) turned into the four plain price vectors the native code reads.

# Column names that mean each price: the bare word or the word after a
# prefix ("SPY.Open", "spy_open", "SPY Open"), in any case.
ohlc_column_patterns <- c(
  open = "(^|[._ ])open$",
  high = "(^|[._ ])high$",
  low = "(^|[._ ])low$",
  close = "(^|[._ ])close$"
)

# The positions of the open, high, low and close columns among `names`:
# found by name when each of the four is there exactly once, else the first
# four columns.
ohlc_column_positions <- function(names) {
  if (!is.null(names)) {
    found <- vapply(ohlc_column_patterns, function(p) {
      hit <- grep(p, names, ignore.case = TRUE)
      if (length(hit) == 1L) hit else NA_integer_
    }, integer(1))
    if (!anyNA(found) && !anyDuplicated(found)) return(unname(found))
  }
  1:4
}

# The prices of `ohlc` as `list(open, high, low, close, index, n)`: four
# plain double vectors of length `n`, and the times of the bars (the zoo/xts
# index, or the first Date or POSIXct column of a data frame; NULL without
# times) so results can be given back on the same time axis.
# `call` is the call reported in errors; by default the function that called
# this one (taken at once: evaluated later, deeper in the stack, it would
# name a helper instead).
ohlc_prices <- function(ohlc, arg = "ohlc", call = sys.call(-1)) {
  force(call)
  must <- "bar data with open, high, low and close columns (a numeric matrix, a data frame or an xts/zoo object)"
  index <- NULL
  x <- ohlc
  if (inherits(x, "zoo")) {
    index <- zoo::index(x)
    x <- zoo::coredata(x)
  }
  if (is.data.frame(x)) {
    if (ncol(x) < 4L) abort_argument(arg, must, describe(ohlc), call)
    times <- which(vapply(x, function(v) inherits(v, c("Date", "POSIXct")), logical(1)))
    if (length(times)) index <- x[[times[1L]]]
    pos <- ohlc_column_positions(names(x))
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
    pos <- ohlc_column_positions(colnames(x))
    cols <- lapply(pos, function(j) x[, j])
  } else {
    abort_argument(arg, must, describe(ohlc), call)
  }
  # as.double() drops every attribute and returns a plain double column as
  # it is, without a copy.
  cols <- lapply(cols, as.double)
  list(open = cols[[1L]], high = cols[[2L]], low = cols[[3L]], close = cols[[4L]],
       index = index, n = length(cols[[1L]]))
}

# The n x 4 double matrix (open, high, low, close) the batch simulation reads.
ohlc_matrix <- function(p) {
  m <- c(p$open, p$high, p$low, p$close)
  dim(m) <- c(p$n, 4L)
  m
}

# The bars as the simulations read them: `matrix` (open, high, low and close
# in its first four columns, for the batch), `close` as a plain vector (for
# the returns), `index` and `n`. A double matrix whose first four columns
# already are the prices (an xts object included) goes to the batch as it
# is, without a copy: the native code reads it in place and ignores further
# columns. Every other shape is taken apart by ohlc_prices() and bound anew.
ohlc_bars <- function(ohlc, arg = "ohlc", call = sys.call(-1)) {
  force(call)
  if (is.matrix(ohlc) && is.double(ohlc) && ncol(ohlc) >= 4L &&
      identical(ohlc_column_positions(colnames(ohlc)), 1:4)) {
    n <- nrow(ohlc)
    # Column 4 without going through the subsetting methods of xts or zoo.
    close <- .subset(ohlc, seq.int(3L * n + 1L, length.out = n))
    attributes(close) <- NULL
    index <- if (inherits(ohlc, "zoo")) zoo::index(ohlc) else NULL
    return(list(matrix = ohlc, close = close, index = index, n = n))
  }
  p <- ohlc_prices(ohlc, arg, call = call)
  list(matrix = ohlc_matrix(p), close = p$close, index = p$index, n = p$n)
}
