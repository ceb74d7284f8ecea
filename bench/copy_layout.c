// How fast this disk takes a file's bytes copied the ways the export could copy them: the cost
// of the movie's layout (a frame of video, then its audio) against a plain copy.
//
//   cc -O2 bench/copy_layout.c -o /tmp/copy_layout && /tmp/copy_layout SOURCE DESTINATION MODE
//
// MODE 0: 4 MB reads and writes through a buffer; 1: one copy_file_range of the whole file;
// 2: copy_file_range of 12 KB runs with 2 KB written after each (the movie's layout);
// 3: as 2, each 4 MB's write-back started as it is written; 4: as 2 through a 4 MB buffer.
// Prints the copy's time and the fdatasync's. DESTINATION is replaced.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 4 << 20, kRun = 12000, kGap = 2000 };

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void copyRange(int in, long from, int out, long to, long size)
{
    loff_t a = from, b = to;
    while (size > 0) {
        ssize_t copied = copy_file_range(in, &a, out, &b, (size_t)size, 0);
        if (copied <= 0) {
            perror("copy_file_range");
            exit(1);
        }
        size -= copied;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOURCE DESTINATION MODE\n", argv[0]);
        return 2;
    }
    const int mode = atoi(argv[3]);
    int in = open(argv[1], O_RDONLY);
    struct stat info;
    if (in < 0 || fstat(in, &info) != 0)
        return perror(argv[1]), 1;
    const long size = info.st_size;
    unlink(argv[2]);
    int out = open(argv[2], O_RDWR | O_CREAT | O_EXCL, 0644);
    if (out < 0)
        return perror(argv[2]), 1;
    char* buffer = malloc(kBlock);
    char gap[kGap];
    memset(gap, 7, sizeof gap);

    const double start = now();
    long read = 0, written = 0, synced = 0, filled = 0;
    while (read < size) {
        const long run = mode == 0 ? (size - read < kBlock ? size - read : kBlock) : (size - read < kRun ? size - read : kRun);
        if (mode == 0) {
            if (pread(in, buffer, run, read) != run || pwrite(out, buffer, run, read) != run)
                return perror("copy"), 1;
        } else if (mode == 1) {
            copyRange(in, 0, out, 0, size);
            break;
        } else if (mode == 4) {
            if (filled + run + kGap > kBlock) {
                if (pwrite(out, buffer, filled, written) != filled)
                    return perror("pwrite"), 1;
                written += filled, filled = 0;
            }
            if (pread(in, buffer + filled, run, read) != run)
                return perror("pread"), 1;
            memcpy(buffer + filled + run, gap, kGap);
            filled += run + kGap;
        } else {
            copyRange(in, read, out, written, run);
            if (pwrite(out, gap, kGap, written + run) != kGap)
                return perror("pwrite"), 1;
            written += run + kGap;
            if (mode == 3 && written - synced >= kBlock) {
                sync_file_range(out, synced, written - synced, SYNC_FILE_RANGE_WRITE);
                synced = written;
            }
        }
        read += run;
    }
    if (mode == 4 && pwrite(out, buffer, filled, written) != filled)
        return perror("pwrite"), 1;
    const double copied = now();
    fdatasync(out);
    printf("mode %d: copy %.2f s, fdatasync %.2f s\n", mode, copied - start, now() - copied);
    return 0;
}
