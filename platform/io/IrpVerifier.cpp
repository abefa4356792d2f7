/*
 * Tracks every IRP from IoInitializeIrp-style setup to its free in one process-wide table under a
 * single mutex, so a later call on a dead IRP is reported as a double free, a double completion or
 * a use after free. Init opens a live record and Free moves the address into a freed set bounded
 * by FREED_IRPS_KEPT. Enter/LeaveDispatch bracket each dispatch routine by pushing the caller's
 * frame onto the record. LocationCompleted marks frames whose stack location finished, so the
 * pending-mark rules are checked at return or, for an unmarked STATUS_PENDING, at completion
 * through a heap copy of the frame.
 */
#include "platform/io/IrpVerifier.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/nt/Verifier.h"

namespace platform {
namespace {

// Frames holds caller-owned frames plus heap copies flagged OnHeap, which the record owns; copying
// is deleted so no two records can delete the same copy.
struct IrpRecord {
    bool FullyCompleted = false;
    std::vector<IrpDispatchFrame*> Frames;

    IrpRecord() = default;
    IrpRecord(const IrpRecord&) = delete;
    IrpRecord& operator=(const IrpRecord&) = delete;
    // Runs when Free erases the record from Live, so kept frames of a freed IRP are deleted with
    // it.
    ~IrpRecord() { Clear(); }
    void Clear()
    {
        for (IrpDispatchFrame* f : Frames) {
            if (f->OnHeap) {
                delete f;
            }
        }
        Frames.clear();
        FullyCompleted = false;
    }
};

struct FreedRecord {
    bool ByCompletion;
    uint64_t Serial;  // matches the queue entry that will forget it
};

// Addresses of freed IRPs are remembered this long (in frees) so that a late use is named as such.
constexpr size_t FREED_IRPS_KEPT = 4096;

// Freed keeps the latest free of each address, while FreedOrder lists every free oldest first. An
// address freed, reused and freed again has two queue entries, and the serial lets only the newer
// one remove it.
struct IrpTable {
    std::mutex Lock;
    std::unordered_map<PIRP, IrpRecord> Live;
    std::unordered_map<PIRP, FreedRecord> Freed;
    std::deque<std::pair<PIRP, uint64_t>> FreedOrder;
    uint64_t NextSerial = 0;
};

IrpTable& IrpRecords()
{
    static IrpTable* table = new IrpTable();  // never destroyed: threads may complete IRPs at exit
    return *table;
}

// Removes every copy of the pointer by identity and deletes nothing, so a caller-owned frame stays
// the caller's.
void RemoveFrame(IrpRecord& record, const IrpDispatchFrame* frame)
{
    auto& frames = record.Frames;
    frames.erase(std::remove(frames.begin(), frames.end(), frame), frames.end());
}

// The return value and SL_PENDING_RETURNED must agree: STATUS_PENDING needs the mark, and any
// other status forbids it.
void CheckPendingRules(PIRP irp, const IrpDispatchFrame& frame, NTSTATUS status, bool marked)
{
    if (status == STATUS_PENDING && !marked) {
        VerifierFault("IRP_PENDING_NOT_MARKED",
                      "dispatch routine %p of device %p returned STATUS_PENDING for IRP %p without IoMarkIrpPending",
                      frame.Routine, static_cast<void*>(frame.Device), static_cast<void*>(irp));
    } else if (status != STATUS_PENDING && marked) {
        VerifierFault("IRP_MARKED_NOT_PENDING",
                      "dispatch routine %p of device %p marked IRP %p pending but returned 0x%08X", frame.Routine,
                      static_cast<void*>(frame.Device), static_cast<void*>(irp), static_cast<unsigned>(status));
    }
}

}  // namespace

// operator[] creates the record for a new address and Clear resets a reused one, deleting any kept
// frames left from before.
void IrpVerifierInit(PIRP irp)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.Freed.erase(irp);  // its queue entry goes stale and is skipped when it leaves
    t.Live[irp].Clear();
}

// Returns true for a live IRP. Otherwise it reports exactly one fault, chosen from the freed
// record and the use. For example, a completion on an IRP that was freed by completion gives
// IRP_COMPLETED_TWICE, an IoFreeIrp on any freed IRP gives IRP_FREED_TWICE, and an address no
// longer remembered gives IRP_NOT_LIVE.
bool IrpVerifierCheckLive(PIRP irp, const char* call, IrpUse use)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    if (t.Live.count(irp) != 0) {
        return true;
    }
    auto freed = t.Freed.find(irp);
    if (freed == t.Freed.end()) {
        VerifierFault("IRP_NOT_LIVE", "%s on %p, which is no live IRP (never initialised, or freed long ago)", call,
                      static_cast<void*>(irp));
    } else if (use == IrpUse::Free) {
        VerifierFault("IRP_FREED_TWICE", "IoFreeIrp on IRP %p, which was freed already", static_cast<void*>(irp));
    } else if (use == IrpUse::Completion && freed->second.ByCompletion) {
        VerifierFault("IRP_COMPLETED_TWICE", "%s on IRP %p, which completed already and was freed then", call,
                      static_cast<void*>(irp));
    } else {
        VerifierFault("IRP_USED_AFTER_FREE", "%s on IRP %p after IoFreeIrp", call, static_cast<void*>(irp));
    }
    return false;
}

// Erasing from Live destroys the record, deleting its kept frames, before the address is entered
// as freed.
void IrpVerifierFree(PIRP irp, bool byCompletion)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.Live.erase(irp);
    const uint64_t serial = t.NextSerial++;
    t.Freed[irp] = FreedRecord{byCompletion, serial};
    t.FreedOrder.emplace_back(irp, serial);
    // Trims the queue to FREED_IRPS_KEPT entries. On the 4097th free the oldest entry leaves, but
    // its address is forgotten only if no later free or Init has replaced its record.
    while (t.FreedOrder.size() > FREED_IRPS_KEPT) {
        const auto [oldest, oldSerial] = t.FreedOrder.front();
        t.FreedOrder.pop_front();
        auto it = t.Freed.find(oldest);
        if (it != t.Freed.end() && it->second.Serial == oldSerial) {
            t.Freed.erase(it);
        }
    }
}

// IRPs the table does not know are ignored. A new dispatch means the IRP is back in the drivers,
// so FullyCompleted is cleared.
void IrpVerifierEnterDispatch(PIRP irp, IrpDispatchFrame* frame)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Live.find(irp);
    if (it != t.Live.end()) {
        it->second.FullyCompleted = false;
        it->second.Frames.push_back(frame);
    }
}

void IrpVerifierLeaveDispatch(PIRP irp, IrpDispatchFrame* frame, NTSTATUS status)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Live.find(irp);
    // Completed was set by LocationCompleted under this lock, and it also copied the mark and the
    // status into the frame, so no read of the IRP is needed.
    if (frame->Completed) {
        // The IRP came back while the routine ran: everything is known, and the IRP may be gone.
        CheckPendingRules(irp, *frame, status, frame->Marked);
        // A routine that completed the IRP and did not pend must return the IoStatus.Status it
        // completed with.
        if (status != STATUS_PENDING && status != frame->CompletedStatus) {
            VerifierFault("IRP_STATUS_MISMATCH",
                          "dispatch routine %p of device %p returned 0x%08X for IRP %p, which it completed with "
                          "IoStatus.Status 0x%08X",
                          frame->Routine, static_cast<void*>(frame->Device), static_cast<unsigned>(status),
                          static_cast<void*>(irp), static_cast<unsigned>(frame->CompletedStatus));
        }
        if (it != t.Live.end()) {
            RemoveFrame(it->second, frame);
        }
        return;
    }
    if (it == t.Live.end()) {
        return;  // freed without completing past this location: its own fault was reported
    }
    // Still down in the drivers, so the IRP is live and its location readable under the lock.
    const bool marked = (__atomic_load_n(&frame->Location->Control, __ATOMIC_ACQUIRE) & SL_PENDING_RETURNED) != 0;
    if (status == STATUS_PENDING && !marked) {
        // A completion routine that propagates the mark may still set it: decided at completion,
        // by a copy that outlives this call.
        auto* kept = new IrpDispatchFrame(*frame);
        kept->Returned = true;
        kept->OnHeap = true;
        std::replace(it->second.Frames.begin(), it->second.Frames.end(), frame, kept);
        return;
    }
    CheckPendingRules(irp, *frame, status, marked);
    RemoveFrame(it->second, frame);
}

// Settles every frame on this stack location: returned ones are checked now, and running ones are
// handed the outcome for LeaveDispatch.
void IrpVerifierLocationCompleted(PIRP irp, PIO_STACK_LOCATION location, UCHAR control, NTSTATUS status)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Live.find(irp);
    if (it == t.Live.end()) {
        return;
    }
    auto& frames = it->second.Frames;
    const bool marked = (control & SL_PENDING_RETURNED) != 0;
    for (auto f = frames.begin(); f != frames.end();) {
        IrpDispatchFrame& frame = **f;
        if (frame.Location != location) {
            ++f;
            continue;
        }
        if (frame.Returned) {
            CheckPendingRules(irp, frame, STATUS_PENDING, marked);
            delete &frame;  // only kept frames have returned
            f = frames.erase(f);
            continue;
        }
        // Completed, Marked and CompletedStatus are all written before the frame leaves Frames, so
        // LeaveDispatch has what it needs even if the IRP is freed meanwhile.
        frame.Completed = true;
        frame.Marked = marked;
        frame.CompletedStatus = status;
        f = frames.erase(f);  // the routine's own reference settles it when it returns
    }
}

// Fills fullyCompleted only for a live IRP. The inner scope releases the lock before CheckLive,
// which takes the same non-recursive mutex.
bool IrpVerifierStartCompletion(PIRP irp, bool* fullyCompleted)
{
    {
        IrpTable& t = IrpRecords();
        std::lock_guard<std::mutex> guard(t.Lock);
        auto it = t.Live.find(irp);
        if (it != t.Live.end()) {
            *fullyCompleted = it->second.FullyCompleted;
            return true;
        }
    }
    return IrpVerifierCheckLive(irp, "IofCompleteRequest", IrpUse::Completion);
}

// StartCompletion reads this flag, and the next EnterDispatch clears it again.
void IrpVerifierSetFullyCompleted(PIRP irp)
{
    IrpTable& t = IrpRecords();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Live.find(irp);
    if (it != t.Live.end()) {
        it->second.FullyCompleted = true;
    }
}

}  // namespace platform
