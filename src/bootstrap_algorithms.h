// The bootstrap of a trade sequence on plain arrays: each path replays the
// trades' returns on equity in the order the drawn blocks give, compounding
// them from the starting capital, and reports where it ended, its deepest
// fall from a peak and its longest run of losing trades.
#ifndef VOSTREL_BOOTSTRAP_ALGORITHMS_H
#define VOSTREL_BOOTSTRAP_ALGORITHMS_H

#include <algorithm>
#include <cstddef>

#include "arrays.h"
#include "interrupts.h"

namespace vostrel {

// What each path gives, one element per path.
struct BootstrapPaths {
    ArrayView<double> finalEquity;   // the equity after the last trade played
    ArrayView<double> maxDrawdown;   // the largest fall from a running peak, a fraction
    ArrayView<int> losingStreak;     // the longest run of trades with a return below 0
    ArrayView<int> ruined;           // 1 when the equity reached 0 or less
};

// The number of blocks of `block` trades that make a path of `trades`
// trades (the last block cut short).
inline std::size_t bootstrapBlocks(std::size_t trades, std::size_t block) {
    return (trades + block - 1) / block;
}

// Plays `paths` resampled sequences of the `returns` (each trade's PnL over
// the equity at its entry). Path p is made of the blocks
// starts[p * k] .. starts[p * k + k - 1] (k = bootstrapBlocks(), 0-based
// trade numbers): each block plays `block` trades from its start on,
// wrapping round from the last trade to the first, and the path stops at
// as many trades as there are returns. The peaks start at the capital, so a
// first trade that loses is a drawdown. A path whose equity reaches 0 or
// less is ruined and plays no further trade. Requires block >= 1, at least
// one return, starts below the number of returns and capital above 0.
inline void tradeBootstrap(ConstArray<double> returns, ConstArray<int> starts,
                           std::size_t block, std::size_t paths, double capital,
                           const BootstrapPaths& out, InterruptPoll& poll) {
    const std::size_t m = returns.size();
    const std::size_t k = bootstrapBlocks(m, block);
    for (std::size_t p = 0; p < paths; ++p) {
        double equity = capital, peak = capital, deepest = 0;
        int run = 0, longest = 0;
        bool ruined = false;
        std::size_t played = 0;
        for (std::size_t b = 0; b < k && !ruined; ++b) {
            std::size_t t = static_cast<std::size_t>(starts[p * k + b]);
            for (std::size_t j = 0; j < block && played < m; ++j, ++played) {
                const double r = returns[t];
                equity *= 1 + r;
                run = r < 0 ? run + 1 : 0;
                longest = std::max(longest, run);
                peak = std::max(peak, equity);
                deepest = std::max(deepest, 1 - equity / peak);
                if (!(equity > 0)) {
                    ruined = true;
                    break;
                }
                if (++t == m) t = 0;
            }
        }
        out.finalEquity[p] = equity;
        out.maxDrawdown[p] = deepest;
        out.losingStreak[p] = longest;
        out.ruined[p] = ruined ? 1 : 0;
        poll(m);
    }
}

}  // namespace vostrel

#endif
