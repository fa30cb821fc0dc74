#include "common/ParallelRunner.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace launcher {
namespace {

// The numbers 0 to count - 1, one per call and nothing after them; it fails the test when two threads
// ask at once, and counts the calls.
class Numbers {
public:
    explicit Numbers(int count) : count_(count) {}

    std::optional<int> operator()() {
        EXPECT_FALSE(inside_.exchange(true)) << "two workers took an item at once";
        ++calls_;
        const auto item = next_ < count_ ? std::optional(next_++) : std::nullopt;
        inside_ = false;
        return item;
    }
    int Calls() const { return calls_; }

private:
    const int count_;
    int next_ = 0;
    int calls_ = 0;
    std::atomic<bool> inside_{false};
};

// What the handles saw, from any thread.
class Handled {
public:
    void Add(int item) {
        const std::scoped_lock guard(mutex_);
        items_.push_back(item);
    }
    std::vector<int> Items() const {
        const std::scoped_lock guard(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> items_;
};

ParallelWork OnWorkers(unsigned workers) {
    ParallelWork work;
    work.workers = workers;
    return work;
}

TEST(RunInParallel, HandlesEveryItemOnceWhateverTheNumberOfWorkers) {
    struct Case {
        unsigned workers;
        int items;
    };
    const std::vector<Case> cases = {{1, 0}, {4, 0}, {1, 40}, {3, 40}, {8, 2}, {0, 5}};
    for (const auto& [workers, items] : cases) {
        SCOPED_TRACE(testing::Message() << workers << " workers, " << items << " items");
        Numbers numbers(items);
        Handled handled;

        RunInParallel(OnWorkers(workers), numbers, [&](int item) { handled.Add(item); });

        std::vector<int> expected(static_cast<std::size_t>(items));
        for (int item = 0; item < items; ++item) {
            expected[static_cast<std::size_t>(item)] = item;
        }
        EXPECT_THAT(handled.Items(), testing::UnorderedElementsAreArray(expected));
    }
}

TEST(RunInParallel, HandlesItemsOnSeveralThreadsAtOnce) {
    // Each of the first three items waits for the other two: with fewer threads at work the run would
    // never end.
    std::latch allInHand(3);
    Numbers numbers(3);
    Handled handled;

    RunInParallel(OnWorkers(3), numbers, [&](int item) {
        allInHand.arrive_and_wait();
        handled.Add(item);
    });

    EXPECT_THAT(handled.Items(), testing::UnorderedElementsAre(0, 1, 2));
}

// Counts down when the thread that made it ends, which is after its worker has noted the failure and
// returned: the earliest moment at which a second failure is certainly the later one.
struct ThreadEndSignal {
    std::latch* ended;
    ~ThreadEndSignal() { ended->count_down(); }
};

TEST(RunInParallel, TheFirstFailureIsThrownAndNoWorkerTakesAnotherItem) {
    enum class ItemInHand { Finishes, FailsLater };
    for (const auto inHand : {ItemInHand::Finishes, ItemInHand::FailsLater}) {
        SCOPED_TRACE(inHand == ItemInHand::Finishes ? "the item in hand finishes" : "it fails later");
        std::latch failedWorkerEnded(1);
        std::atomic<bool> itemInHandFinished{false};
        Numbers numbers(10);
        // Two workers: the one with item 0 holds it until the one with item 1 has failed and ended.
        const auto handle = [&](int item) {
            if (item == 0) {
                failedWorkerEnded.wait();
                if (inHand == ItemInHand::FailsLater) {
                    throw std::runtime_error("later");
                }
                itemInHandFinished = true;
            } else if (item == 1) {
                thread_local ThreadEndSignal signal{&failedWorkerEnded};
                throw std::runtime_error("first");
            } else {
                ADD_FAILURE() << "item " << item << " was taken after the failure";
            }
        };

        try {
            RunInParallel(OnWorkers(2), numbers, handle);
            ADD_FAILURE() << "the failure was not thrown";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "first");
        }
        EXPECT_EQ(numbers.Calls(), 2);
        EXPECT_EQ(itemInHandFinished.load(), inHand == ItemInHand::Finishes);
    }
}

TEST(RunInParallel, AnyExceptionOfAnItemIsThrownOnTheCallingThread) {
    Numbers numbers(5);
    EXPECT_THROW(RunInParallel(OnWorkers(2), numbers,
                               [](int item) {
                                   if (item == 3) {
                                       throw 42;
                                   }
                               }),
                 int);
}

TEST(RunInParallel, AFailingSourceEndsTheTakingAndIsThrown) {
    int calls = 0;
    Handled handled;
    const auto failingThirdTime = [&]() -> std::optional<int> {
        if (++calls == 3) {
            throw std::runtime_error("listing failed");
        }
        return calls;
    };

    EXPECT_THROW(RunInParallel(OnWorkers(4), failingThirdTime, [&](int item) { handled.Add(item); }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
    EXPECT_THAT(handled.Items(), testing::UnorderedElementsAre(1, 2));
}

TEST(RunInParallel, AStopRequestEndsTheTakingWithItsCancellation) {
    struct Case {
        const char* name;
        std::optional<int> stopInItem; // none: stopped before the run
        std::vector<int> handled;
    };
    const std::vector<Case> cases = {
        {"stopped before the run", std::nullopt, {}},
        {"stopped while item 2 is handled", 2, {0, 1, 2}},
    };
    for (const auto& [name, stopInItem, expected] : cases) {
        SCOPED_TRACE(name);
        std::stop_source stop;
        if (!stopInItem) {
            stop.request_stop();
        }
        Numbers numbers(10);
        Handled handled;
        // One worker, so that the items taken before the stop are known.
        const ParallelWork work{.workers = 1, .stop = stop.get_token(), .stoppedWhat = "Der Versuch wurde"};

        try {
            RunInParallel(work, numbers, [&](int item) {
                handled.Add(item);
                if (item == stopInItem) {
                    stop.request_stop();
                }
            });
            ADD_FAILURE() << "the stop was not thrown";
        } catch (const OperationCancelled& cancelled) {
            EXPECT_STREQ(cancelled.what(), "Der Versuch wurde abgebrochen");
        }
        EXPECT_EQ(handled.Items(), expected);
        EXPECT_EQ(numbers.Calls(), static_cast<int>(expected.size()));
    }
}

} // namespace
} // namespace launcher
