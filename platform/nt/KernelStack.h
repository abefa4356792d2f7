// Internal to the platform: a request's status block or event on its sender's stack must still be
// in a live frame when the request completes to it. The sender's thread notes, at kernel calls,
// how far its stack has unwound; once it has returned past a watched object, the completion that
// would write it is named instead.
#pragma once

#include <cstdint>

namespace platform {

struct KernelStackWatch;

namespace detail {
// Lowest address any watch of this thread guards (0: none): the fast path of every note.
extern thread_local uintptr_t t_lowestWatched;
void KernelStackUnwound(uintptr_t frame);
}  // namespace detail

// At the entry of a kernel call: `frame` is the call's own frame address, just below its caller's.
inline void KernelStackNote(const void* frame)
{
    const auto f = reinterpret_cast<uintptr_t>(frame);
    if (detail::t_lowestWatched != 0 && f > detail::t_lowestWatched) {
        detail::KernelStackUnwound(f);
    }
}
#define KVX_KERNEL_CALL() ::platform::KernelStackNote(__builtin_frame_address(0))

// Watches `first` and `second` (either may be null) when either lies on the calling thread's stack;
// null when neither does. The caller keeps the watch until KernelStackRelease.
KernelStackWatch* KernelStackWatchObjects(const void* first, const void* second);
// True when `object` lay in a frame its thread has returned from (or the thread has ended).
bool KernelStackDead(KernelStackWatch* watch, const void* object);
void KernelStackRelease(KernelStackWatch* watch);

}  // namespace platform
