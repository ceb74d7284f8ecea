#pragma once

// Clang's thread-safety annotations: which lock guards a field, which a function needs. Clang
// checks them with -Wthread-safety; other compilers see nothing. std::mutex carries no
// annotations in libstdc++, so annotated fields are guarded by media::Mutex (media/mutex.h).

#if defined(__clang__)
#define PELLORI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLORI_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELLORI_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLORI_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELLORI_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELLORI_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PELLORI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLORI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PELLORI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELLORI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELLORI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELLORI_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PELLORI_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELLORI_THREAD_ANNOTATION(no_thread_safety_analysis)
