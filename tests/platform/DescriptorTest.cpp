// The owner of a POSIX descriptor, seen from the other end of a pipe: the reader sees the end of the
// data exactly when the last descriptor of the writing end is closed.

#include "platform/Descriptor.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <unistd.h>
#include <utility>

namespace launcher::platform {
namespace {

// Both ends are owned. When OpenPipe fails, both stay empty.
struct Pipe {
    Descriptor reading;
    Descriptor writing;
};

Pipe OpenPipe() {
    std::array<int, 2> ends{};
    // O_NONBLOCK keeps Peek from waiting. O_CLOEXEC keeps the ends out of any started program.
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "no pipe: errno " << errno;
        return {};
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Distinguishes the three outcomes of a read that does not wait.
enum class ReadEnd { Data, EndOfData, NothingYet };

// Lets gtest print ReadEnd values in failure messages.
void PrintTo(ReadEnd end, std::ostream* out) {
    *out << (end == ReadEnd::Data ? "Data" : end == ReadEnd::EndOfData ? "EndOfData" : "NothingYet");
}

// What a read of the pipe's reading end finds without waiting.
ReadEnd Peek(const Descriptor& reading) {
    char byte = 0;
    const auto count = ::read(reading.get(), &byte, 1);
    if (count > 0) {
        return ReadEnd::Data;
    }
    // read gives 0 only once every writing descriptor is closed. A -1 from the non-blocking end
    // means a writer is still open. Note that a Data result consumes one byte.
    return count == 0 ? ReadEnd::EndOfData : ReadEnd::NothingYet;
}

bool IsOpen(int descriptor) {
    // F_GETFD fails on a number that is not open.
    return ::fcntl(descriptor, F_GETFD) != -1;
}

TEST(DescriptorTest, AMoveHandsTheDescriptorOverWithoutClosingIt) {
    Pipe pipe = OpenPipe();
    const int number = pipe.writing.get();

    const Descriptor moved = std::move(pipe.writing);

    EXPECT_FALSE(pipe.writing);
    EXPECT_EQ(pipe.writing.get(), -1);
    EXPECT_EQ(moved.get(), number);
    // The reader still waits for data, so the move did not close the writing end.
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::NothingYet);
    ASSERT_EQ(::write(moved.get(), "x", 1), 1);
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::Data);
}

TEST(DescriptorTest, AssigningClosesTheDescriptorHeldBeforeAtOnceAndLeavesTheSourceEmpty) {
    Pipe first = OpenPipe();
    Pipe second = OpenPipe();
    const int secondNumber = second.writing.get();

    first.writing = std::move(second.writing);

    // first's old writer was closed during the assignment, so its reader now sees the end of data.
    EXPECT_EQ(Peek(first.reading), ReadEnd::EndOfData);
    EXPECT_FALSE(second.writing);
    EXPECT_EQ(first.writing.get(), secondNumber);
    EXPECT_EQ(Peek(second.reading), ReadEnd::NothingYet);
}

TEST(DescriptorTest, AssigningToItselfKeepsTheDescriptor) {
    Pipe pipe = OpenPipe();
    const int number = pipe.writing.get();
    Descriptor& same = pipe.writing;

    // Moving into itself must neither close nor empty the descriptor.
    pipe.writing = std::move(same);

    EXPECT_EQ(pipe.writing.get(), number);
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::NothingYet);
}

TEST(DescriptorTest, ADescriptorIsClosedOnceThoughItsNumberIsTakenAgain) {
    Pipe pipe = OpenPipe();
    const int number = pipe.writing.get();
    // The optional lets the destructor run at a chosen point, after the number has been reused.
    std::optional<Descriptor> closedEarly(std::move(pipe.writing));

    EXPECT_EQ(closedEarly->Close(), 0);
    // A second Close returns 0 and does nothing.
    EXPECT_EQ(closedEarly->Close(), 0);
    EXPECT_FALSE(*closedEarly);
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::EndOfData);
    // The system gives out the lowest free number: a new descriptor takes the one just closed.
    const Descriptor reused(::dup(pipe.reading.get()));
    // Destroying the already closed owner must not close the number that reused now holds.
    closedEarly.reset();

    EXPECT_EQ(reused.get(), number);
    EXPECT_TRUE(IsOpen(reused.get()));
}

TEST(DescriptorTest, AReleasedDescriptorIsNoLongerClosedByItsOwner) {
    Pipe pipe = OpenPipe();
    int released = -1;
    {
        Descriptor owner = std::move(pipe.writing);
        released = owner.Release();
        EXPECT_FALSE(owner);
    }

    EXPECT_TRUE(IsOpen(released));
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::NothingYet);
    EXPECT_EQ(Descriptor(released).Close(), 0);
    EXPECT_EQ(Peek(pipe.reading), ReadEnd::EndOfData);
}

} // namespace
} // namespace launcher::platform
