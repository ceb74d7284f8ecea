// A frame's payload read from standard input a pipe's worth at a time and handed out in parts.

#include "media/posix_io.h"
#include "recorder/control/codec.h"
#include "recorder/control/streamed_payload.h"
#include "support/pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using recorder::Bytes;

// Standard input replaced by the read end of a pipe for the test's length.
class PipedInput {
public:
    PipedInput() : saved_(::dup(0)) { ::dup2(pipe_.read.get(), 0); }
    ~PipedInput()
    {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    int writeEnd() const { return pipe_.write.get(); }
    void closeWriteEnd() { pipe_.write.reset(); }

private:
    testing_support::Pipe pipe_;
    int saved_;
};

void writeAll(int fd, const Bytes& bytes) { ASSERT_EQ(media::writeFully(fd, bytes.data(), bytes.size()), 0); }

Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xFF);
    return bytes;
}

struct Asking {
    std::string name;
    std::size_t payload;
    std::vector<std::size_t> parts; // asked for in turn, the last again until it is all handed out
    std::size_t before_finish;      // parts asked for before finish() reads the rest unseen
};

void PrintTo(const Asking& asking, std::ostream* out) { *out << asking.name; }

class StreamedPayloadParts : public testing::TestWithParam<Asking> {};

// The parts come out in order with the bytes sent, whatever their sizes against the window, and
// the bytes after the payload (the next packet) are left for the next read.
TEST_P(StreamedPayloadParts, HandsOutThePayloadInOrderAndNothingOfTheNextPacket)
{
    const Asking& asking = GetParam();
    PipedInput input;
    const Bytes payload = pattern(asking.payload);
    const Bytes next = {'N', 'E', 'X', 'T'};
    std::jthread writer([&] {
        writeAll(input.writeEnd(), payload);
        writeAll(input.writeEnd(), next);
        input.closeWriteEnd();
    });

    recorder::PayloadBuffer buffer;
    Bytes handed;
    {
        recorder::StreamedPayload frame(buffer, payload.size());
        std::size_t asked = 0;
        while (handed.size() < payload.size() && asked < asking.before_finish) {
            const std::size_t size = asking.parts[std::min(asked, asking.parts.size() - 1)];
            const std::span<const std::uint8_t> part = frame.next(size);
            ASSERT_EQ(part.size(), std::min(size, payload.size() - handed.size()));
            handed.insert(handed.end(), part.begin(), part.end());
            ++asked;
        }
        frame.finish();
    }
    EXPECT_EQ(recorder::readExact(4), next);

    ASSERT_LE(handed.size(), payload.size());
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), payload.begin()));
}

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kHdPart = 34 * 1920 * 4; // the 1920×1080 frame's parts of 34 rows

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamedPayloadParts,
    testing::Values(Asking{"HdFrameInRowParts", 1920 * 1080 * 4, {kHdPart}, SIZE_MAX},
                    Asking{"PartsThatDoNotFillTheWindowEvenly", 3 * kMiB + 17, {300'000}, SIZE_MAX},
                    Asking{"PartsLargerThanTheWindow", 5 * kMiB + 3, {2 * kMiB + 1}, SIZE_MAX},
                    Asking{"TheWholePayloadAtOnce", 2 * kMiB + 9, {2 * kMiB + 9}, SIZE_MAX},
                    Asking{"SizesThatChangeMidWindow", 3 * kMiB, {100, kHdPart, 5, kMiB, 3 * kMiB}, SIZE_MAX},
                    Asking{"APayloadSmallerThanItsPart", 1000, {kHdPart}, SIZE_MAX},
                    Asking{"ARecorderThatStoppedAfterTwoParts", 1920 * 1080 * 4, {kHdPart}, 2},
                    Asking{"OneByteAtATimeThenTheRest", 2 * kMiB, {1}, 5000},
                    Asking{"NothingAskedFor", 3 * kMiB + 1, {kHdPart}, 0}),
    [](const testing::TestParamInfo<Asking>& info) { return info.param.name; });

// A payload cut short by the end of input is the end of input, not a short part.
TEST(StreamedPayload, InputThatEndsInsideThePayloadIsTheEndOfInput)
{
    PipedInput input;
    std::jthread writer([&] {
        writeAll(input.writeEnd(), pattern(kMiB + 10));
        input.closeWriteEnd();
    });
    recorder::PayloadBuffer buffer;
    recorder::StreamedPayload frame(buffer, 2 * kMiB);
    EXPECT_EQ(frame.next(kHdPart).size(), kHdPart);
    EXPECT_THROW(frame.finish(), recorder::InputEnded);

}

} // namespace
