#pragma once

#include <nlohmann/json.hpp>

#include <exception>

namespace recorder {

// Writes one JSON object as one line on standard output (compact, keys sorted, then a line
// feed). Never fails toward its caller: an object that cannot be serialised is dropped.
void report(const nlohmann::json& object);

// Writes `bytes` and then a line feed to standard output, in two writes and without
// buffering, so the parent sees the line as soon as this returns.
void writeLine(const std::string& bytes);

// The description that a "failed" line carries for an error: message("…") for a
// RecordingError, the platform error's own text otherwise.
std::string describe(const std::exception_ptr& error);

} // namespace recorder
