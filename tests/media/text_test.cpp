/*
 * Checks media::prefixGraphemes, which cuts a text after a number of grapheme clusters, so an
 * accent, a joined emoji, a flag or a CR LF pair stays whole. A limit past the end gives the whole
 * text.
 */
#include "media/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, CutsWholeGraphemeClusters)
{
    const std::string e = "e\xCC\x81";                              // e + combining acute
    const std::string family = "👨\u200D👩\u200D👧";                 // one cluster, joined
    const std::string flag = "🇰🇷";                                  // two regional indicators
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"", 5, ""},
        {"abc", 0, ""},
        {e + e + e, 2, e + e},
        {family + "x", 1, family},
        {flag + flag, 1, flag},
        {"한국어", 2, "한국"},
        {"a\r\nb", 2, "a\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::prefixGraphemes(c.text, c.count), c.prefix) << c.text << " " << c.count;
}

TEST(Text, CountsLongNamesInCharactersNotBytes)
{
    std::string name;
    for (int i = 0; i < 300; ++i)
        name += "é";
    std::string cut = media::prefixGraphemes(name, 256);
    // Each é is one cluster of two UTF-8 bytes, so 256 clusters are 512 bytes.
    EXPECT_EQ(cut.size(), 512u);
}

} // namespace
