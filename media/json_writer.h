#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace media {

// Compact JSON in the byte form of the programs' reports: no white space, the keys of every
// object in ascending byte order, `/` written as `\/`, the short escapes for \b \f \n \r \t,
// \u00XX for other control characters, and every other character as its raw UTF-8 bytes.
// nullopt when the value cannot be serialised (a non-finite number).
std::optional<std::string> writeJson(const nlohmann::json& value);

// `text` as writeJson writes it inside a string: each byte that is not part of valid UTF-8
// replaced by U+FFFD. A name made from bytes a device gives (a card name the kernel cut in the
// middle of a character) then reads back from the reports as the same text.
std::string validUtf8(const std::string& text);

} // namespace media
