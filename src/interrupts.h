// A way for long loops in the algorithms to let the user stop them, with no
// R headers: the algorithm counts the work it has done (bars visited) and,
// every so often, calls a check that the interface layer supplies. That
// check asks R whether the user pressed Ctrl-C and, if so, throws a C++
// exception, so the stack unwinds through every destructor before R is told
// of the interrupt. Without a check (the default) the poll costs one branch.
#ifndef VOSTREL_INTERRUPTS_H
#define VOSTREL_INTERRUPTS_H

#include <cstddef>

namespace vostrel {

class InterruptPoll {
public:
    using Check = void (*)();

    InterruptPoll() = default;
    explicit InterruptPoll(Check check) : check_(check) {}

    // Counts `work` units; once about kInterval have been counted since the
    // last check, checks again. A check costs a few microseconds, so with
    // this interval it is far below the noise even for the cheapest loop,
    // and a loop of ~20 ns a unit is checked every ~20 ms.
    void operator()(std::size_t work = 1) {
        if (check_ == nullptr) return;
        done_ += work;
        if (done_ >= kInterval) {
            done_ = 0;
            check_();
        }
    }

    static constexpr std::size_t kInterval = std::size_t(1) << 20;

private:
    Check check_ = nullptr;
    std::size_t done_ = 0;
};

}  // namespace vostrel

#endif
