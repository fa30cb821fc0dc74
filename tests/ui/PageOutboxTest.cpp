#include "ui/PageOutbox.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher::ui {
namespace {

using Added = PageOutbox::Added;
using Texts = std::vector<std::string>;

TEST(PageOutboxTest, TakesTextsOnlyWhileOpenAndDropsTheQueuedOnesOnClose) {
    PageOutbox outbox;
    EXPECT_EQ(outbox.Add("before the window"), Added::Refused);
    EXPECT_EQ(outbox.TakeBatch(), Texts{});

    outbox.Open();
    EXPECT_EQ(outbox.Add("queued"), Added::StartsBatch);
    outbox.Close();
    EXPECT_FALSE(outbox.IsOpen());
    EXPECT_EQ(outbox.Add("after the window"), Added::Refused);
    EXPECT_EQ(outbox.TakeBatch(), Texts{});
}

// One batch on its way at a time: what is added meanwhile waits for the next batch, and only once a
// take finds nothing does the next add start a batch again.
TEST(PageOutboxTest, TextsAddedWhileABatchIsOnItsWayGoWithTheNextOne) {
    PageOutbox outbox;
    outbox.Open();
    EXPECT_EQ(outbox.Add("a"), Added::StartsBatch);
    EXPECT_EQ(outbox.Add("b"), Added::Queued);
    EXPECT_EQ(outbox.TakeBatch(), (Texts{"a", "b"}));

    EXPECT_EQ(outbox.Add("c"), Added::Queued);
    EXPECT_EQ(outbox.Add("d"), Added::Queued);
    EXPECT_EQ(outbox.TakeBatch(), (Texts{"c", "d"}));
    EXPECT_EQ(outbox.TakeBatch(), Texts{});

    EXPECT_EQ(outbox.Add("e"), Added::StartsBatch);
    EXPECT_EQ(outbox.TakeBatch(), Texts{"e"});
}

// Senders on several threads against a stand-in for the window thread that takes batches whenever a
// send starts one, as the window does: no text is left behind and each sender's texts stay in order.
TEST(PageOutboxTest, TextsOfSeveralSendersArriveCompleteAndInTheOrderOfEachSender) {
    constexpr int senders = 4;
    constexpr int textsPerSender = 3000;
    PageOutbox outbox;
    outbox.Open();

    std::mutex mutex;
    std::condition_variable woken;
    int batchesDue = 0;
    bool sendersDone = false;
    Texts delivered;
    std::thread windowThread([&] {
        std::unique_lock lock(mutex);
        while (true) {
            woken.wait(lock, [&] { return batchesDue > 0 || sendersDone; });
            if (batchesDue == 0) {
                return;
            }
            --batchesDue;
            lock.unlock();
            for (auto batch = outbox.TakeBatch(); !batch.empty(); batch = outbox.TakeBatch()) {
                delivered.insert(delivered.end(), batch.begin(), batch.end());
            }
            lock.lock();
        }
    });
    std::vector<std::thread> sending;
    for (int sender = 0; sender < senders; ++sender) {
        sending.emplace_back([&, sender] {
            for (int index = 0; index < textsPerSender; ++index) {
                if (outbox.Add(std::to_string(sender) + ":" + std::to_string(index)) == Added::StartsBatch) {
                    const std::lock_guard lock(mutex);
                    ++batchesDue;
                    woken.notify_one();
                }
            }
        });
    }
    for (auto& thread : sending) {
        thread.join();
    }
    {
        const std::lock_guard lock(mutex);
        sendersDone = true;
        woken.notify_one();
    }
    windowThread.join();

    std::map<std::string, Texts> bySender;
    for (const auto& text : delivered) {
        bySender[text.substr(0, text.find(':'))].push_back(text);
    }
    for (int sender = 0; sender < senders; ++sender) {
        Texts expected;
        for (int index = 0; index < textsPerSender; ++index) {
            expected.push_back(std::to_string(sender) + ":" + std::to_string(index));
        }
        EXPECT_EQ(bySender[std::to_string(sender)], expected) << "sender " << sender;
    }
}

} // namespace
} // namespace launcher::ui
