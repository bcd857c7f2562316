// Clang's thread-safety analysis (-Wthread-safety): which lock guards a member and which
// functions need, take or must not hold it, checked when clang compiles quorind. Other compilers
// see nothing.
#ifndef QUORIND_THREAD_ANNOTATIONS_H_
#define QUORIND_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QUORIND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORIND_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUORIND_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUORIND_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUORIND_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUORIND_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORIND_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORIND_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORIND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORIND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORIND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORIND_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORIND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORIND_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUORIND_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUORIND_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QUORIND_THREAD_ANNOTATIONS_H_
