# Makevars fragment (R_MAKEVARS_USER) for `make sanitize`: the package built
# with AddressSanitizer and UndefinedBehaviorSanitizer. Every report is made
# fatal (-fno-sanitize-recover=all), so a bad read, a signed overflow or a
# double that does not fit the integer it is cast to stops the test run at
# the line that did it instead of scrolling past. float-cast-overflow is not
# part of gcc's `undefined` group, but a bar number computed from an
# out-of-range double is exactly the kind of fault this build is for.
# -O1 keeps the stacks readable and the run quick; the strict warnings of
# strict.mk still apply.
VOSTREL_SANITIZE = -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(VOSTREL_SANITIZE) -Wall -Wextra -pedantic
CXXFLAGS = -g -O1 $(VOSTREL_SANITIZE)
CFLAGS = -g -O1 $(VOSTREL_SANITIZE)
LDFLAGS += $(VOSTREL_SANITIZE)
CLINK_CPPFLAGS = -isystem "$(shell Rscript -e 'cat(system.file("include", package = "Rcpp"))')"
