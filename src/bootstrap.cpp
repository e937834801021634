/*
 * Turns R's arguments for a bootstrap of trades into checked plain arrays, hands them to
 * tradeBootstrap() and returns the per-path results as a named list. Everything is checked first
 * because the algorithm uses each start as an index without testing it. The result vectors are
 * allocated here and filled in place through views, so nothing is copied afterwards.
 */
#include "bootstrap.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrap_algorithms.h"
#include "boundary.h"

namespace vostrel {

// `returns` the trades' returns on equity (finite numbers), `starts` the
// 1-based first trade of every block, path after path, `block` the trades a
// block plays and `capital` the starting equity.
Rcpp::List tradeBootstrapInterface(SEXP returns, SEXP starts, int block, double capital) {
    const DoubleInput returnsIn(returns);
    const std::size_t m = returnsIn.size();
    if (m == 0) throw std::invalid_argument("`returns` has no trades");
    const ConstArray<double> r = returnsIn.view();
    // A NaN return would turn the equity into NaN, and as !(equity > 0) holds for NaN the path
    // would pass for ruined.
    for (std::size_t t = 0; t < m; ++t) {
        if (!std::isfinite(r[t])) {
            throw std::invalid_argument(argAt("returns", t) + " is not a finite number");
        }
    }
    // The cast to an unsigned size comes last, once the block is known to be at least 1; a
    // negative value would wrap to a huge one.
    if (block == kIntNA || block < 1 || static_cast<std::size_t>(block) > m) {
        throw std::invalid_argument("`block` is " + intText(block) +
                                    ", not a whole number from 1 to the " +
                                    std::to_string(m) + " trades");
    }
    if (!(capital > 0) || !std::isfinite(capital)) {
        throw std::invalid_argument("`capital` is not a finite number above 0");
    }
    const IntInput startsIn(starts);
    // With 10 trades and blocks of 4, k is (10 + 4 - 1) / 4 = 3, so 6 starts make 2 paths. Since 1
    // <= block <= m, k is at least 1 and the remainder below is defined. Empty `starts` pass and
    // give zero paths.
    const std::size_t k = bootstrapBlocks(m, static_cast<std::size_t>(block));
    if (startsIn.size() % k != 0) {
        throw std::invalid_argument("`starts` has " + std::to_string(startsIn.size()) +
                                    " elements, not a multiple of the " + std::to_string(k) +
                                    " blocks of a path");
    }
    const std::size_t paths = startsIn.size() / k;
    std::vector<int> s0(startsIn.size());
    const long trades = static_cast<long>(m);
    for (std::size_t i = 0; i < s0.size(); ++i) {
        const int s = startsIn.view()[i];
        if (s == kIntNA || s < 1 || s > trades) {
            throw std::out_of_range(argAt("starts", i) + " is " + intText(s) +
                                    ", outside the trades 1 to " + std::to_string(m));
        }
        // Shifted into a copy, because `starts` may be read in place and an R argument must not be
        // written.
        s0[i] = s - 1;
    }

    Rcpp::NumericVector finalOut = newDoubles(paths), drawdownOut = newDoubles(paths);
    Rcpp::IntegerVector streakOut = newInts(paths);
    // R keeps logicals as ints, so the algorithm's 0 and 1 go straight into this vector through an
    // int view.
    Rcpp::LogicalVector ruinedOut(allocGuarded<LGLSXP>(paths));
    const BootstrapPaths out{viewOf(finalOut), viewOf(drawdownOut), viewOf(streakOut),
                             ArrayView<int>(ruinedOut.begin(), paths)};
    InterruptPoll poll = userInterrupts();
    tradeBootstrap(r, ConstArray<int>(s0.data(), s0.size()), static_cast<std::size_t>(block),
                   paths, capital, out, poll);

    return Rcpp::List::create(Rcpp::Named("final_equity") = finalOut,
                              Rcpp::Named("max_drawdown") = drawdownOut,
                              Rcpp::Named("losing_streak") = streakOut,
                              Rcpp::Named("ruined") = ruinedOut);
}

}  // namespace vostrel
