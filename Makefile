# Everything a fresh machine needs goes through `make deps`; every other
# target builds on it. The package is installed into a library of its own
# (LIB) from a staged copy of the tree, so the source tree stays free of
# build products and several builds can run side by side.

RSCRIPT ?= Rscript
R ?= R
LIB ?= $(CURDIR)/.lib
STAGE := $(LIB).stage
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
export NOT_CRAN := true
FILTER ?=
MAKEVARS ?= strict.mk

.PHONY: deps install test check bench demo document sanitize valgrind clean

deps:
	@bash tools/deps.sh

$(LIB):
	@mkdir -p $(LIB)

stage:
	@rm -rf $(STAGE) && mkdir -p $(STAGE)/vostrel
	@tar -cf - --exclude=.git --exclude=./.lib --exclude='./.lib*' --exclude='*.o' \
	  --exclude='*.so' --exclude='*.Rcheck' . | tar -xf - -C $(STAGE)/vostrel

install: deps $(LIB) stage
	@R_MAKEVARS_USER=$(CURDIR)/tools/$(MAKEVARS) $(R) CMD INSTALL --no-test-load --preclean -l $(LIB) $(STAGE)/vostrel >$(STAGE)/install.log 2>&1 \
	  || { cat $(STAGE)/install.log; exit 1; }
	@if grep -q 'warning:' $(STAGE)/install.log; then grep -B2 -A3 'warning:' $(STAGE)/install.log; exit 1; fi
	@echo "vostrel installed into $(LIB)"

test: install
	$(RSCRIPT) tools/run-tests.R "$(FILTER)"

document: deps
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

check: deps stage
	cd $(STAGE) && $(R) CMD build vostrel && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual vostrel_*.tar.gz

bench: install
	@for f in bench/[!_]*.R; do echo "== $$f"; $(RSCRIPT) $$f || exit 1; done

demo: install
	$(RSCRIPT) demo/backtest.R

# The tests against a build with AddressSanitizer and UBSan, in a library of
# its own so that it never stands in for the ordinary build.
sanitize: deps
	@$(MAKE) --no-print-directory install LIB=$(LIB).sanitize MAKEVARS=sanitize.mk
	@bash tools/sanitize.sh $(LIB).sanitize "$(FILTER)"

# The tests under valgrind (slow; not part of CI). tools/valgrind.sh says
# which reports count.
valgrind: install
	@bash tools/valgrind.sh $(LIB) "$(FILTER)"

clean:
	rm -rf $(LIB) $(STAGE) $(LIB).sanitize $(LIB).sanitize.stage src/*.o src/*.so
