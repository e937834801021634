# Extra warnings for our own builds (R CMD check uses the machine defaults).
# Rcpp's headers are included as system headers so that only our code is
# held to these warnings.
CXX17FLAGS += -Wall -Wextra -pedantic
CLINK_CPPFLAGS = -isystem "$(shell Rscript -e 'cat(system.file("include", package = "Rcpp"))')"
