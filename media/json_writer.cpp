#include "media/json_writer.h"

#include <cmath>

namespace media {
namespace {

bool finite(const nlohmann::json& value)
{
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (!finite(item))
                return false;
    return true;
}

} // namespace

// nlohmann writes the compact form with sorted keys, the short escapes, lower-case \u00XX and
// raw UTF-8, a stray byte as U+FFFD; the solidus it leaves alone, and outside strings JSON has
// none, so every one in the text is escaped afterwards.
std::optional<std::string> writeJson(const nlohmann::json& value)
{
    if (!finite(value))
        return std::nullopt;
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

std::string validUtf8(const std::string& text)
{
    const nlohmann::json value = text;
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

} // namespace media
