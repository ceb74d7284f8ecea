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

} // namespace media
