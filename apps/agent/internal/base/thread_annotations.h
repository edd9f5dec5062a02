// Lock annotations the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) proves that each annotated field is touched only with its
// lock held and that locks are taken in the declared order. Other compilers
// see empty macros.
#pragma once

#if defined(__clang__)
#define ORVID_TSA(x) __attribute__((x))
#else
#define ORVID_TSA(x)
#endif

#define CAPABILITY(x) ORVID_TSA(capability(x))
#define SCOPED_CAPABILITY ORVID_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVID_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVID_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVID_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVID_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVID_TSA(requires_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) ORVID_TSA(exclusive_locks_required(__VA_ARGS__))
#define EXCLUDES(...) ORVID_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVID_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVID_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVID_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVID_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVID_TSA(no_thread_safety_analysis)
