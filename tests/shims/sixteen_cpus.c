// Preloaded into a program under test (LD_PRELOAD): the program, and the libraries it loads,
// may run on sixteen CPUs whatever the machine has, as a many-core laptop would tell them.

#define _GNU_SOURCE
#include <sched.h>
#include <string.h>
#include <sys/types.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set)
{
    (void)pid;
    memset(set, 0, size);
    for (int cpu = 0; cpu < 16 && (size_t)cpu < size * 8; ++cpu)
        CPU_SET_S(cpu, size, set);
    return 0;
}
