// Preloaded into a program under test (LD_PRELOAD): libx264 opens the first encoder a process
// asks for and refuses every later one, as when the memory a new encoder needs is gone.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <x264.h>

#define STRING(name) #name
#define NAME(name) STRING(name)

// x264.h names the function after its build (x264_encoder_open_164), as libx264 exports it.
x264_t* x264_encoder_open(x264_param_t* param)
{
    static atomic_int opened;
    if (atomic_fetch_add(&opened, 1) > 0)
        return NULL;
    x264_t* (*real)(x264_param_t*) = (x264_t * (*)(x264_param_t*)) dlsym(RTLD_NEXT, NAME(x264_encoder_open));
    return real ? real(param) : NULL;
}
