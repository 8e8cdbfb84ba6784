#pragma once

#include "Platform/Dispatch.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

// Runs a blocking call on a worker while the main thread spins its event
// loop (the call may post to the main thread and wait for it).
template <typename F>
auto offMain(F fn) -> decltype(fn())
{
    using T = decltype(fn());
    struct Shared {
        std::optional<T> value;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    Dispatch::global([shared, fn] {
        shared->value = fn();
        shared->done = true;
    });
    if (!QTest::qWaitFor([&] { return shared->done.load(); }, 120000)) {
        ADD_FAILURE() << "lookup did not end";
        return T();
    }
    return *shared->value;
}

// Turns the main thread's event loop until a step delayed by `delayMs` and
// asked for now has run. Steps it delayed by no more than that, asked for
// before now, have run by then too (equal timers fire in the order they were
// started), however late this thread wakes: a fixed wait may end first.
inline bool waitPastDelayedSteps(int delayMs, int timeoutMs = 30000)
{
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    Dispatch::mainAfter(delayMs, [reached] { *reached = true; });
    return QTest::qWaitFor([&] { return reached->load(); }, timeoutMs);
}
