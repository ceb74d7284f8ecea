// Preloaded into a program under test (LD_PRELOAD): a file system without a rename that
// refuses to replace (NFS, SMB and FUSE file systems answer EINVAL to the flag).

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int renameat2(int oldFolder, const char* oldPath, int newFolder, const char* newPath, unsigned int flags)
{
    if (flags & RENAME_NOREPLACE) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_renameat2, oldFolder, oldPath, newFolder, newPath, flags);
}
