/*
 * Pins how integers are read from and written to little-endian bytes, including the refusals at
 * the edges of a buffer, and how an error's text is escaped in its description. The tests share no
 * state.
 */
#include "recorder/control/codec.h"
#include "recorder/control/recording_error.h"

#include <gtest/gtest.h>

namespace {

using recorder::Bytes;

TEST(Codec, IntegerReadsLittleEndianInsideTheBuffer)
{
    Bytes header(13, 0);
    // Bytes 9 to 12 hold 10 27 00 00, least significant first: 0x2710, or 10,000.
    header[9] = 0x10;
    header[10] = 0x27;
    EXPECT_EQ(recorder::integer(header, 9, 4), 10'000u);
    Bytes all = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(recorder::integer(all, 0, 8), 0x0807060504030201u);
    EXPECT_EQ(recorder::integer(all, 7, 1), 8u);
}

TEST(Codec, IntegerRefusesReadsOutsideTheBufferOrWidth)
{
    Bytes header(13, 0);
    // The end of a read counts as well as its start: 10 + 4 passes 13. Nine bytes would fit but
    // exceed a 64-bit result.
    struct { std::int64_t offset, count; } bad[] = {{10, 4}, {0, 0}, {0, 9}, {-1, 1}, {13, 1}, {0, 14}};
    for (auto [offset, count] : bad) {
        try {
            recorder::integer(header, offset, count);
            ADD_FAILURE() << offset << "," << count;
        } catch (const recorder::RecordingError& e) {
            EXPECT_EQ(e.message(), "Invalid packet header");
        }
    }
}

TEST(Codec, LittleWritesCountBytes)
{
    // A count above eight pads with zeros; a small one drops the high bytes, so 258 (0x0102)
    // becomes 2.
    EXPECT_EQ(recorder::little(258, 10), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(recorder::little(258, 1), (Bytes{0x02}));
    EXPECT_EQ(recorder::little(44, 4), (Bytes{0x2C, 0, 0, 0}));
    EXPECT_EQ(recorder::little(0xFFFFFFFFFFFFFFFFull, 0), Bytes{});
}

TEST(RecordingError, DescriptionEscapesTheText)
{
    struct { std::string text, description; } cases[] = {
        {"Recording input ended before stop", R"(message("Recording input ended before stop"))"},
        {"Audio/video export failed", R"(message("Audio/video export failed"))"},
        {"say \"hi\" it's \\", R"(message("say \"hi\" it\'s \\"))"},
        {std::string("a\0b\n\r\t", 6), R"(message("a\0b\n\r\t"))"},
        {"\x01\x1b\x7f", R"(message("\u{1}\u{1b}\u{7f}"))"},
        {"한국어 é", R"(message("한국어 é"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recorder::RecordingError(c.text).description(), c.description);
}

} // namespace
