#include "support/environment.h"

namespace testing_support {

// env(1) sets the variables and then becomes the program, so the exit status, the standard
// streams and the signals are the program's own, and this process's environment is untouched.
Outcome runWithEnvironment(const Environment& variables, const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const Feeder& feed)
{
    std::vector<std::string> envArguments;
    for (const auto& [name, value] : variables)
        envArguments.push_back(name + "=" + value);
    envArguments.push_back(program.string());
    envArguments.insert(envArguments.end(), arguments.begin(), arguments.end());
    return run("/usr/bin/env", envArguments, feed);
}

} // namespace testing_support
