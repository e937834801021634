# Conversions between the series users hold (plain vectors, one-column
# matrices and data frames, zoo and xts objects) and the plain vectors the
# native code works on.

# The values of a one-dimensional series as a plain vector, after checking
# that it is numeric or logical.
series_values <- function(x, arg, call = caller_call()) {
  v <- x
  if (inherits(v, "zoo")) v <- zoo::coredata(v)
  if (is.data.frame(v)) {
    if (ncol(v) != 1L) abort_argument(arg, "one series (a vector or a single column)", describe(x), call)
    v <- v[[1L]]
  }
  if (is.matrix(v)) {
    if (ncol(v) != 1L) {
      abort_argument(arg, "one series (a vector or a single column)",
                     sprintf("a matrix with %d columns", ncol(v)), call)
    }
    v <- v[, 1L]
  }
  if (!(is.double(v) || is.integer(v) || is.logical(v)) || is.factor(v) ||
      !is.null(dim(v)) && length(dim(v)) > 1L) {
    abort_argument(arg, "a numeric series", describe(x), call)
  }
  v
}

# `values` (one per element of `x`) shaped like `x`: a zoo or xts series
# keeps its class, index and column name, a vector keeps its names, a
# one-column matrix its dimnames.
restore_shape <- function(x, values) {
  if (inherits(x, "zoo")) {
    out <- x
    if (is.null(dim(zoo::coredata(x)))) {
      zoo::coredata(out) <- values
    } else {
      zoo::coredata(out) <- matrix(values, ncol = 1L, dimnames = dimnames(zoo::coredata(x)))
    }
    return(out)
  }
  if (is.matrix(x)) return(matrix(values, ncol = 1L, dimnames = dimnames(x)))
  if (is.data.frame(x)) {
    rn <- attr(x, "row.names")
    if (is.character(rn)) names(values) <- rn
    return(values)
  }
  names(values) <- names(x)
  values
}
