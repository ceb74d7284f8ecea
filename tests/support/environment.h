#pragma once

// Runs a program as process.h does, with variables added to the environment it inherits
// (the fake programs read their scenario from PELLORI_FAKE_DEVICES).

#include "support/process.h"

#include <map>
#include <string>
#include <vector>

namespace testing_support {

using Environment = std::map<std::string, std::string>;

Outcome runWithEnvironment(const Environment& variables, const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const Feeder& feed);

} // namespace testing_support
