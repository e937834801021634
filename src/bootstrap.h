// Interface function of the bootstrap of a trade sequence.
#ifndef VOSTREL_BOOTSTRAP_H
#define VOSTREL_BOOTSTRAP_H

#include <Rcpp.h>

namespace vostrel {

Rcpp::List tradeBootstrapInterface(SEXP returns, SEXP starts, int block, double capital);

}  // namespace vostrel

#endif
