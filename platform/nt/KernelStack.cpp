#include "platform/nt/KernelStack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace platform {

struct KernelStackWatch {
    uintptr_t First = 0;                // the watched objects that lie on the stack (0: the other)
    uintptr_t Second = 0;
    uintptr_t Lowest = 0;               // the lower of them
    std::atomic<uintptr_t> UnwoundTo{0};  // the frame seen above Lowest (0: still live)
    std::atomic<int> References{2};     // the sender's thread and the request
};

namespace {

void Drop(KernelStackWatch* w)
{
    if (w->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete w;
    }
}

// The thread's stack and the watches on it; at the thread's end every one is unwound.
struct ThreadStack {
    bool Known = false;
    uintptr_t Low = 0;
    uintptr_t High = 0;
    std::vector<KernelStackWatch*> Watches;

    ~ThreadStack()
    {
        for (KernelStackWatch* w : Watches) {
            w->UnwoundTo.store(UINTPTR_MAX, std::memory_order_release);
            Drop(w);
        }
        detail::t_lowestWatched = 0;
    }

    void Learn()
    {
        Known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                Low = reinterpret_cast<uintptr_t>(base);
                High = Low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }

    bool Holds(const void* p) const
    {
        const auto a = reinterpret_cast<uintptr_t>(p);
        return p != nullptr && a >= Low && a < High;
    }

    void UpdateLowest()
    {
        uintptr_t lowest = 0;
        for (const KernelStackWatch* w : Watches) {
            lowest = lowest == 0 ? w->Lowest : std::min(lowest, w->Lowest);
        }
        detail::t_lowestWatched = lowest;
    }
};

thread_local ThreadStack t_stack;

}  // namespace

namespace detail {

thread_local uintptr_t t_lowestWatched = 0;

void KernelStackUnwound(uintptr_t frame)
{
    // Every watch below this frame is in a frame that has returned (a request that has finished
    // meanwhile is simply let go).
    auto& watches = t_stack.Watches;
    for (auto it = watches.begin(); it != watches.end();) {
        KernelStackWatch* w = *it;
        if (w->Lowest < frame) {
            w->UnwoundTo.store(frame, std::memory_order_release);
            Drop(w);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    t_stack.UpdateLowest();
}

}  // namespace detail

KernelStackWatch* KernelStackWatchObjects(const void* first, const void* second)
{
    if (first == nullptr && second == nullptr) {
        return nullptr;
    }
    if (!t_stack.Known) {
        t_stack.Learn();
    }
    const bool a = t_stack.Holds(first);
    const bool b = t_stack.Holds(second);
    if (!a && !b) {
        return nullptr;  // pool, static, or a sanitizer's own frames
    }
    // Watches whose request has finished (only this thread still holds them) go first, so that a
    // sender that sends from one frame in a loop keeps as many as it has requests out.
    auto& watches = t_stack.Watches;
    for (auto it = watches.begin(); it != watches.end();) {
        if ((*it)->References.load(std::memory_order_acquire) == 1) {
            Drop(*it);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    auto* w = new KernelStackWatch();
    const auto fa = reinterpret_cast<uintptr_t>(first);
    const auto fb = reinterpret_cast<uintptr_t>(second);
    w->First = a ? fa : 0;
    w->Second = b ? fb : 0;
    w->Lowest = a && b ? std::min(fa, fb) : (a ? fa : fb);
    t_stack.Watches.push_back(w);
    t_stack.UpdateLowest();
    return w;
}

bool KernelStackDead(KernelStackWatch* watch, const void* object)
{
    if (watch == nullptr || object == nullptr) {
        return false;
    }
    const auto a = reinterpret_cast<uintptr_t>(object);
    const uintptr_t unwound = watch->UnwoundTo.load(std::memory_order_acquire);
    return (a == watch->First || a == watch->Second) && unwound != 0 && a < unwound;
}

void KernelStackRelease(KernelStackWatch* watch)
{
    if (watch != nullptr) {
        Drop(watch);
    }
}

}  // namespace platform
