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

.PHONY: deps stage install test check doc-check bench demo document sanitize valgrind clean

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

# roxygen resolves links to the package's own topics through the installed
# copy; without one, a name that another installed package also documents
# (locf) is linked there. Both targets therefore install first.
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

# Fails when man/ or NAMESPACE are not what the roxygen comments give, i.e.
# someone changed the comments without `make document`. Runs roxygen on the
# staged copy, so the tree is left alone, and compares only man/ and
# NAMESPACE: a roxygen2 of another version may rewrite its version field in
# DESCRIPTION, which is not drift of the documentation.
doc-check: install
	@cd $(STAGE)/vostrel && $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")' >$(STAGE)/doc.log 2>&1 \
	  || { cat $(STAGE)/doc.log; exit 1; }
	@diff -ru man $(STAGE)/vostrel/man && diff -u NAMESPACE $(STAGE)/vostrel/NAMESPACE \
	  || { echo "doc-check: man/ or NAMESPACE differ from the roxygen comments; run make document" >&2; exit 1; }
	@echo "doc-check: man/ and NAMESPACE match the roxygen comments"

# R CMD build and check of the staged copy, offline: no CRAN incoming
# checks, and the suggested packages come from `make deps`.
check: deps stage
	cd $(STAGE) && rm -rf vostrel_*.tar.gz vostrel.Rcheck && $(R) CMD build vostrel \
	  && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  $(R) CMD check --no-manual vostrel_*.tar.gz
	@# R CMD check exits 0 on warnings; a warning (an undocumented argument,
	@# a compiler warning) fails the target here.
	@if grep -q '^Status:.*WARNING' $(STAGE)/vostrel.Rcheck/00check.log; then \
	  echo "check: R CMD check gave warnings" >&2; exit 1; fi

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
