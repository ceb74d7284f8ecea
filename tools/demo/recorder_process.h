#pragma once

// The recorder process: started with pipes on its standard input and output, and waited for.

#include "demo/common.h"
#include "media/unique_fd.h"

#include <sys/resource.h>
#include <sys/types.h>

namespace demo {

struct Child {
    pid_t pid = -1;
    media::UniqueFd input;  // the recorder's standard input
    media::UniqueFd output; // the recorder's standard output
};

// Checked before anything is created, so that a wrong path leaves no empty run folder behind.
void checkRecorder(const fs::path& program);
Child spawnRecorder(const fs::path& program);
std::string describeStatus(int status);
// The exit status, and in `usage` what the recorder alone cost: its CPU time and peak memory.
int waitFor(pid_t pid, rusage& usage);

} // namespace demo
