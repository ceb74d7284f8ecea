/*
 * Pins the exact bytes media::writeJson produces, one table row per rule, and checks that a number
 * JSON cannot express gives no result at all. Each row pairs an nlohmann value with the text
 * expected for it, and the loop compares the two byte for byte, so key order, spacing and escaping
 * all count.
 */
#include "media/json_writer.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

struct Case {
    const char* name;
    json value;
    std::string bytes;
};

TEST(JsonWriter, WritesTheReportByteForm)
{
    // The control-character input is given its length of 4 because a C string would end at its NUL
    // byte. The literal "a\xff" "b" is split because the b would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"first report line", {{"phase", "recording"}, {"frames", 0}, {"durationMs", 0}, {"mimeType", "video/mp4"}},
         R"({"durationMs":0,"frames":0,"mimeType":"video\/mp4","phase":"recording"})"},
        {"ready keys in order",
         {{"phase", "ready"}, {"mimeType", "video/mp4"}, {"frames", 3u}, {"durationMs", 100u}, {"bytes", 4096u}},
         R"({"bytes":4096,"durationMs":100,"frames":3,"mimeType":"video\/mp4","phase":"ready"})"},
        {"short escapes", "\"\\/\b\f\n\r\t", R"("\"\\\/\b\f\n\r\t")"},
        {"other controls as \\u", std::string("\x01\x1f\x00x", 4), R"("\u0001\u001f\u0000x")"},
        {"raw UTF-8", "Kamera 한국어 é 😀", "\"Kamera 한국어 é 😀\""},
        {"DEL stays raw", "\x7f", "\"\x7f\""},
        {"nested objects sorted", {{"b", {{"z", 1}, {"a", nullptr}}}, {"a", json::array({true, false})}},
         R"({"a":[true,false],"b":{"a":null,"z":1}})"},
        {"unsigned and negative integers", json::array({18446744073709551615ull, -9223372036854775807ll - 1}),
         "[18446744073709551615,-9223372036854775808]"},
        {"keys in byte order", {{"é", 1}, {"z", 2}, {"Z", 3}}, "{\"Z\":3,\"z\":2,\"é\":1}"},
        {"empty containers", {{"cameras", json::array()}, {"o", json::object()}}, R"({"cameras":[],"o":{}})"},
        {"stray byte replaced", std::string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},
        // A cut-off sequence is one replacement, as Unicode recommends, not one per byte.
        {"cut-off sequence replaced once", std::string("\xe2\x82/"), "\"\xEF\xBF\xBD\\/\""},
    };
    for (const auto& c : cases) {
        auto bytes = media::writeJson(c.value);
        // Stops before an empty result is dereferenced below.
        ASSERT_TRUE(bytes.has_value()) << c.name;
        EXPECT_EQ(*bytes, c.bytes) << c.name;
    }
}

TEST(JsonWriter, RefusesNonFiniteNumbers)
{
    EXPECT_FALSE(media::writeJson({{"x", std::nan("")}}).has_value());
    EXPECT_FALSE(media::writeJson(json::array({INFINITY})).has_value());
}

} // namespace
