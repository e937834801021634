# R's NA, as opposed to any other NaN: the native code tells the two apart
# (NA is "missing", another NaN is a value), and so do the references.
is_r_na <- function(x) is.na(x) & !is.nan(x)
