#include "platform/nt/PoolRegion.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace platform::detail {

namespace {

// Above this a block has pages of its own; below it shares a run with blocks of its class.
constexpr size_t LARGE_BLOCK = size_t{64} << 10;
constexpr size_t RUN_BYTES = size_t{1} << 20;

size_t PageBytes()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The class of a block of `bytes`: the size itself up to 512 bytes (a multiple of 16), then eight
// classes per doubling. A class size a multiple of 64 keeps every block of its runs 64-aligned.
size_t ClassBytes(size_t bytes)
{
    if (bytes <= 512) {
        return bytes;
    }
    size_t power = 1024;
    while (power < bytes) {
        power <<= 1;
    }
    const size_t step = power / 16;
    return (bytes + step - 1) / step * step;
}

void* MapPages(size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A size class, or the pages of one large block size (page multiples above LARGE_BLOCK, which no
// class size reaches): blocks given back, and for a class its newest run.
struct SizeClass {
    void* Free = nullptr;  // blocks given back, each holding the next one's address
    unsigned char* Next = nullptr;  // the unused rest of the class's newest run
    unsigned char* End = nullptr;
};

struct Region {
    std::mutex Lock;
    std::map<size_t, SizeClass> Classes;
    // The bytes of large blocks given back and kept (past the bound, a large block given back
    // returns its pages to the system).
    size_t LargeKept = 0;
};

void* TakeFree(SizeClass& c)
{
    void* p = c.Free;
    if (p != nullptr) {
        c.Free = *static_cast<void**>(p);
    }
    return p;
}

void GiveFree(SizeClass& c, void* p)
{
    *static_cast<void**>(p) = c.Free;
    c.Free = p;
}

Region& TheRegion()
{
    static Region* region = new Region();  // never destroyed: blocks may be freed at exit
    return *region;
}

}  // namespace

void* PoolRegionAllocate(size_t bytes, size_t alignment, size_t* total)
{
    (void)alignment;  // page-aligned runs and class sizes keep 16 and 64 (see ClassBytes)
    Region& r = TheRegion();
    if (bytes > LARGE_BLOCK) {
        const size_t page = PageBytes();
        *total = (bytes + page - 1) / page * page;
        {
            std::lock_guard<std::mutex> guard(r.Lock);
            if (void* p = TakeFree(r.Classes[*total])) {
                r.LargeKept -= *total;
                return p;
            }
        }
        return MapPages(*total);
    }
    const size_t size = ClassBytes(bytes);
    std::lock_guard<std::mutex> guard(r.Lock);
    SizeClass& c = r.Classes[size];
    *total = size;
    if (void* p = TakeFree(c)) {
        return p;
    }
    if (c.Next == nullptr || static_cast<size_t>(c.End - c.Next) < size) {
        auto* run = static_cast<unsigned char*>(MapPages(RUN_BYTES));
        if (run == nullptr) {
            return nullptr;
        }
        c.Next = run;
        c.End = run + RUN_BYTES;
    }
    void* p = c.Next;
    c.Next += size;
    return p;
}

void PoolRegionRelease(void* raw, size_t total)
{
    Region& r = TheRegion();
    if (total > LARGE_BLOCK) {
        {
            std::lock_guard<std::mutex> guard(r.Lock);
            if (r.LargeKept + total <= POOL_REGION_LARGE_KEPT_BYTES) {
                GiveFree(r.Classes[total], raw);
                r.LargeKept += total;
                return;
            }
        }
        munmap(raw, total);
        return;
    }
    std::lock_guard<std::mutex> guard(r.Lock);
    GiveFree(r.Classes[total], raw);
}

size_t PoolRegionLargeKeptBytes()
{
    Region& r = TheRegion();
    std::lock_guard<std::mutex> guard(r.Lock);
    return r.LargeKept;
}

}  // namespace platform::detail
