// Test and host interface of the pool (not kernel API; driver code never includes it):
// statistics, failure injection, guard and quarantine settings.
#pragma once

#include "platform/nt/Pool.h"
#include <string>
namespace platform {

// Number and bytes of live allocations with the tag (all tags when 0 is passed as `anyTag`).
size_t PoolLiveCount(ULONG tag);
size_t PoolLiveBytes(ULONG tag);
size_t PoolLiveCountAll();

// Allocation serial numbers increase monotonically; a test notes the serial at its start and asks
// for the allocations made since that are still live.
uint64_t PoolCurrentSerial();
size_t PoolLiveSince(uint64_t serial);
// "tag 'Lis\0': 2 blocks, 48 bytes; ..." for the allocations since `serial` still live.
std::string PoolLeakReport(uint64_t serial = 0);

// The same report, leaving out blocks with any of the `count` tags in `excluded`.
std::string PoolLeakReportExcluding(uint64_t serial, const ULONG* excluded, size_t count);

// Failure injection. The n-th allocation from now (1 = the next one) fails.
void PoolFailNthAllocation(uint64_t n);
// The next allocation with this tag fails (counted: `times` allocations with that tag fail).
void PoolFailNextWithTag(ULONG tag, uint32_t times = 1);
// The host's own allocations on the calling thread, for the scope's life, are never failed by an
// injection (the host is not under test); a pending injection waits for the next allocation.
bool PoolSetThreadExempt(bool exempt);
// A pool setting (`set` returns the previous value) at `value` for the scope's life.
template <bool (*set)(bool), bool value>
struct PoolSettingScope {
    PoolSettingScope() : Previous(set(value)) {}
    ~PoolSettingScope() { set(Previous); }
    PoolSettingScope(const PoolSettingScope&) = delete;
    PoolSettingScope& operator=(const PoolSettingScope&) = delete;
    bool Previous;
};
using PoolHostAllocationScope = PoolSettingScope<PoolSetThreadExempt, true>;
// Clears every pending injection.
void PoolClearFailures();
// Number of allocations that were failed by injection since start.
uint64_t PoolInjectedFailures();

// The tag and pool type of a live block, for tests (false when the pointer is not a live block).
bool PoolQueryBlock(const void* p, ULONG* tag, POOL_TYPE* type, SIZE_T* size);

std::string PoolTagToString(ULONG tag);

// Guard bytes before each new block as well (after it they always are); returns the previous
// setting. On by default, so that a write running past a block into the next one shows at the
// next one's front guard.
bool PoolSetFrontGuards(bool on);
// AddressSanitizer builds also mark guard bytes and quarantined blocks unaddressable (on by
// default; no effect in other builds). Tests that overrun blocks on purpose to see the pool's own
// reports turn it off; returns the previous setting.
bool PoolSetSanitizerPoisoning(bool on);
// For the scope of a test that touches freed or guard bytes on purpose to see the pool's or the
// verifier's own reports, which the sanitizer would otherwise stop first.
using PoolOwnChecksOnly = PoolSettingScope<PoolSetSanitizerPoisoning, false>;
// Bounds of the quarantine of freed blocks; the oldest block leaves (and has its poison checked)
// when either is exceeded. Defaults: 4096 blocks, 16 MiB.
void PoolSetQuarantineLimits(size_t blocks, size_t bytes);
void PoolResetQuarantineLimits();
// Checks the guards of every live block and the poison of every quarantined block, then empties
// the quarantine. The harness calls it at the end of every test.
void PoolVerifyAll();
// Checks the guards of the live block holding `p` now (nothing when no block does), where the
// platform is handed a block (an IRP sent, a URB and its transfer buffer given to the bus): a
// guard written over is reported there, before the block is used, not only when it is freed. A
// front guard written over from below is blamed on the block whose end the write ran past (the
// lowest of the blocks below whose guards it wrote over), POOL_OVERRUN naming both blocks;
// `when` says where. The guards are restored after a report.
void PoolCheckBlockAt(const void* p, const char* when);
// Number of freed blocks held in the quarantine.
size_t PoolQuarantineCount();

// The paged pool's protection work since the start (all 0 without its arena): calls that closed
// pages, calls that opened them, faults taken on closed pages.
struct PagedPoolCounts {
    uint64_t Closings;
    uint64_t Openings;
    uint64_t Faults;
};
PagedPoolCounts PoolPagedCounts();

}  // namespace platform
