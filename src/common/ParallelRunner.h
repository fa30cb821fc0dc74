#pragma once

// Work on items that one source yields, spread over a number of worker threads: the workers take the
// items one at a time from the source under one lock, and the first failure ends the taking.

#include "common/Failures.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace launcher {

struct ParallelWork {
    // How many threads handle items at once; one at the least.
    unsigned workers = 1;
    // Looked at before each item is taken.
    std::stop_token stop;
    // What the stop ends, for its OperationCancelled ("Der Dateiabgleich wurde" → "... abgebrochen").
    std::string stoppedWhat;
};

// One worker per hardware thread the system reports, and one when it reports none.
inline unsigned HardwareWorkers() {
    return std::max(1U, std::thread::hardware_concurrency());
}

// Calls handle(item) for every item that next() yields until it yields nothing (an empty optional), on
// work.workers threads at once. next() is only ever called by one thread at a time, and each worker asks
// it once more after it has yielded nothing, so it must go on yielding nothing then.
//
// The first failure, of next(), of a handle or a requested stop (OperationCancelled), is the one that
// counts: from then on no worker takes another item, the items in hand are finished, and once every
// worker has ended it is thrown on the calling thread. Any exception counts, whatever its type.
template <typename Next, typename Handle>
void RunInParallel(const ParallelWork& work, Next&& next, Handle&& handle) {
    std::mutex takeMutex;
    std::exception_ptr firstFailure;
    const auto keepFirstFailure = [&] {
        const std::scoped_lock guard(takeMutex);
        if (!firstFailure) {
            firstFailure = std::current_exception();
        }
    };
    const auto take = [&]() -> decltype(next()) {
        const std::scoped_lock guard(takeMutex);
        if (firstFailure) {
            return {};
        }
        try {
            ThrowIfStopRequested(work.stop, work.stoppedWhat);
            return next();
        } catch (...) {
            firstFailure = std::current_exception();
            return {};
        }
    };
    const auto worker = [&] {
        while (auto item = take()) {
            try {
                handle(*item);
            } catch (...) {
                keepFirstFailure();
                return;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned index = 0; index < std::max(1U, work.workers); ++index) {
            threads.emplace_back(worker);
        }
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

} // namespace launcher
