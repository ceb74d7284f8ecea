#pragma once

#include <optional>
#include <string>
#include <vector>

namespace recorder {

// `--help` and `--version` given alone are answered on standard output (status 0); a
// recording whose standard input is a terminal gets the usage on standard error (status 2),
// since no parent drives the recorder through one. nullopt: any other case, which keeps its
// meaning.
std::optional<int> answerAtTheCommandLine(const std::vector<std::string>& arguments, bool recording);

} // namespace recorder
