#include "media/json_writer.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace media {
namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is malformed.
std::size_t utf8Length(const std::string& s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    if (n == 2 && c < 0xC2)
        return 0; // overlong
    if (n == 3) {
        unsigned char d = byte(i + 1);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))
            return 0; // overlong or a surrogate
    }
    if (n == 4) {
        unsigned char d = byte(i + 1);
        if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90))
            return 0;
    }
    return n;
}

void writeString(const std::string& s, std::string& out)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; // a stray byte becomes U+FFFD rather than losing the line
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

bool write(const nlohmann::json& value, std::string& out)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; return true;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: {
        double d = value.get<double>();
        if (!std::isfinite(d))
            return false;
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", d);
        out += text;
        return true;
    }
    case nlohmann::json::value_t::string: writeString(value.get_ref<const std::string&>(), out); return true;
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            if (!write(item, out))
                return false;
        }
        out += ']';
        return true;
    }
    case nlohmann::json::value_t::object: {
        // Sort by the keys' bytes; the object's own order is not relied on.
        std::map<std::string, const nlohmann::json*> sorted;
        for (const auto& [key, item] : value.items())
            sorted.emplace(key, &item);
        out += '{';
        bool first = true;
        for (const auto& [key, item] : sorted) {
            if (!first)
                out += ',';
            first = false;
            writeString(key, out);
            out += ':';
            if (!write(*item, out))
                return false;
        }
        out += '}';
        return true;
    }
    default: return false; // binary values have no JSON form
    }
}

} // namespace

std::optional<std::string> writeJson(const nlohmann::json& value)
{
    std::string out;
    if (!write(value, out))
        return std::nullopt;
    return out;
}

} // namespace media
