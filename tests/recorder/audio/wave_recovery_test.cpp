/*
 * Checks how the recovery reader tells a finished wave file from an abandoned one and how many
 * sample frames it finds in each. The first test passes handmade headers and file sizes, so no
 * file is needed. The second writes real files with the wave writer and reads them back by path,
 * which ties the reader to the writer's actual output.
 */
#include "recorder/audio/wave_file.h"
#include "recorder/audio/wave_recovery.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using recorder::recoverableWave;
using Bytes = std::vector<std::uint8_t>;

// The header WaveFile::finish writes for `dataBytes`.
Bytes finishedHeader(std::uint32_t dataBytes)
{
    Bytes header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                    0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data, so 40 data bytes
    // give 76.
    const std::uint32_t riff = dataBytes + 36;
    for (int i = 0; i < 4; ++i) {
        // Both sizes are little-endian: 400 is stored as 0x90, 0x01, 0, 0.
        header[4 + i] = std::uint8_t(riff >> (8 * i));
        header[40 + i] = std::uint8_t(dataBytes >> (8 * i));
    }
    return header;
}

// A frame is 4 bytes, and the smaller of the declared and the present data counts: 400 declared
// with 40 present gives 10 frames, as does 40 declared with 400 present.
TEST(WaveRecovery, CountsTheCompleteFramesOfAFinishedOrUnfinishedFile)
{
    Bytes zeros(44, 0);
    Bytes foreign = finishedHeader(40);
    foreign[22] = 1; // one channel: not the WAV writer's file
    Bytes scribbled = zeros;
    // One nonzero byte is enough to stop the header counting as unfinished.
    scribbled[3] = 7;
    struct Case {
        const char* name;
        Bytes header;
        std::uint64_t fileSize;
        std::optional<std::uint64_t> frames;
        bool finished;
    } cases[] = {
        {"shorter than a header", Bytes(43, 0), 43, std::nullopt, false},
        {"unfinished, no samples", zeros, 44, 0, false},
        {"unfinished, a frame cut short", zeros, 44 + 4 * 10 + 3, 10, false},
        {"finished", finishedHeader(40), 44 + 40, 10, true},
        {"finished, cut after the header", finishedHeader(400), 44 + 40, 10, true},
        {"finished, bytes after its data", finishedHeader(40), 44 + 400, 10, true},
        {"finished, data not whole frames", finishedHeader(41), 44 + 41, 10, true},
        {"another format", foreign, 44 + 40, std::nullopt, false},
        {"a header area neither zero nor finished", scribbled, 44 + 40, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = recoverableWave(c.header, c.fileSize);
        // Must stop the test on a mismatch, because `*c.frames` below relies on both having a
        // value.
        ASSERT_EQ(found.has_value(), c.frames.has_value());
        if (found) {
            EXPECT_EQ(found->frames, *c.frames);
            EXPECT_EQ(found->finished, c.finished);
        }
    }
}

// The reader knows the writer's own files, finished and abandoned.
TEST(WaveRecovery, ReadsWhatTheWaveWriterLeaves)
{
    testing_support::TempDir dir;
    Bytes block = {0x80, 0xBB, 0, 0, 1, 0, 0, 0};
    block.resize(8 + 4 * 480, 0);
    for (const bool finish : {true, false}) {
        const auto path = dir / (finish ? "finished.wav" : "abandoned.wav");
        {
            // The scope destroys the writer before the file is read, with or without `finish`.
            recorder::WaveFile wave(path);
            wave.append(block, 0);
            // Starts 10 ms in, where the first block's 480 frames end at 48 kHz; together they
            // make 960.
            wave.append(block, 10'000);
            if (finish)
                wave.finish();
        }
        const auto found = recoverableWave(path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->frames, 960u);
        EXPECT_EQ(found->finished, finish);
    }
    // A missing file and a directory give an empty result, not an exception.
    EXPECT_FALSE(recoverableWave(dir / "missing.wav"));
    EXPECT_FALSE(recoverableWave(dir.path()));
}

} // namespace
