// Runs a command in small pages only, as the recorder runs (media::keepMemoryInSmallPages): no
// transparent huge pages, which the kernel zeroes 2 MiB at a time. The setting is kept across
// exec and by the command's children.
//
//   pellori_small_pages COMMAND [ARGUMENT...]

#include "media/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pellori_small_pages COMMAND [ARGUMENT...]\n");
        return 2;
    }
    media::keepMemoryInSmallPages();
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "pellori_small_pages: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
