// Inside the port-class stand-in: a pin instance of a WaveCyclic filter, shared by its direct
// host calls, its KS requests (properties, create and close) and its stream IRPs.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/nt/Dispatcher.h"
#include "platform/nt/List.h"
#include "platform/portcls/PortClsInternal.h"

namespace platform {

struct PcWavePin;

// The pin's member of the stream's service group.
class WavePinSink final : public IServiceSink {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    VOID RequestService() override;
    PcWavePin* Pin = nullptr;
};

// Holds a kernel mutex of the stand-in for a scope: its wait is one the machine counts and the
// verifier orders, as every lock held across a call into the driver must be. PASSIVE_LEVEL.
class PcMutexScope {
public:
    explicit PcMutexScope(PKMUTEX mutex) : m_mutex(mutex)
    {
        // Unbounded, as a mutex wait is: its owner releases it when its call returns.
        KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~PcMutexScope() { KeReleaseMutex(m_mutex, FALSE); }
    PcMutexScope(const PcMutexScope&) = delete;
    PcMutexScope& operator=(const PcMutexScope&) = delete;

private:
    PKMUTEX m_mutex;
};

// One adapter device's wave pins, for its power transitions. It lies in the device's extension,
// which stays readable while a pin holds the device object, so a pin closed after the device's
// removal still finds it; it holds nothing to free.
struct PcPinPower {
    // The list and the sleep; held across the pins' state changes at a sleep and a wake (which go
    // into the driver and wait on the bus), and taken before a pin's StateLock.
    KMUTEX Lock;
    LIST_ENTRY Pins;  // PcPinPowerLink::Links
    bool Asleep;      // the device is out of D0
};
// A pin's place on its device's list.
struct PcPinPowerLink {
    LIST_ENTRY Links;
    PcWavePin* Pin;
};
VOID PcPinPowerInitialize(PcPinPower* power);

struct PcWavePin {
    PcWavePin() { KeInitializeMutex(&StateLock, 0); }
    WavePinSink Sink;
    // The pin's state changes, its client's and the device's power transitions, one at a time;
    // held across the stream's state change in the driver, and taken before Lock.
    KMUTEX StateLock;
    // The client data, the queued stream IRPs and the offsets: a few lines at a time, never across
    // a wait.
    std::mutex Lock;
    std::deque<UCHAR> Client;
    // Stream IRPs in arrival order; each carries the pin and its progress in DriverContext.
    std::deque<PIRP> Irps;
    KEVENT NoIrps;  // signalled while Irps is empty
    ULONG LastPosition = 0;
    ULONGLONG PlayOffset = 0;
    ULONGLONG WriteOffset = 0;   // client bytes copied into the block (render) or out of it (capture)
    ULONGLONG FilledOffset = 0;  // block bytes filled (client bytes or silence), as a running offset
    // The running offset of the block's first byte, where the stream's position 0 lies.
    ULONGLONG BlockBase = 0;
    // The stream's last position reading, from RUN on: a failure is the position request's answer.
    NTSTATUS StreamStatus = STATUS_SUCCESS;
    // The device is out of D0 (under StateLock): the stream does not run until it is back.
    bool Asleep = false;
    // The pin is at RUN while its stream waits in PAUSE for the device's D0 (under StateLock and
    // Lock): the service reads no position meanwhile.
    bool Held = false;
    BOOLEAN Capture = FALSE;
    IPcSubdevice* Port = nullptr;  // with a reference (the miniport's teardown waits for the stream)
    // Admitted by its port once made; then the adapter device it counts on and that device's
    // power record, on which the pin is listed (PowerLink) until its close has stopped its stream
    // (PcDeviceAdmitPin).
    bool Admitted = false;
    PDEVICE_OBJECT Device = nullptr;
    PcPinPower* Power = nullptr;
    PcPinPowerLink PowerLink{};
    ULONG PinId = 0;
    KSSTATE State = KSSTATE_STOP;
    PMINIPORTWAVECYCLICSTREAM Stream = nullptr;
    PDMACHANNEL Dma = nullptr;
    PSERVICEGROUP Group = nullptr;
    PUCHAR Format = nullptr;  // the caller's format, copied: NewStream may rewrite it
    ULONG FormatLength = 0;
};

// KS data formats and ranges, and the attribute lists after them, start on 8-byte boundaries.
constexpr ULONG AlignUp8(ULONG v) { return (v + 7u) & ~7u; }

// The format and its attribute list lie within the `length` bytes of the request.
NTSTATUS PcCheckDataFormat(const void* format, ULONG length);

// The pin descriptor of `pinId` (null when out of range) and the instance counts of a pin.
const PCPIN_DESCRIPTOR* PcPinDescriptor(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId);
ULONG PcPinInstanceCount(IPcSubdevice* port, ULONG pinId);
ULONG PcPinInstanceLimit(const PCPIN_DESCRIPTOR* pin);

// Device power, for the pins of a device's filters, as the class driver does it (PASSIVE_LEVEL):
// before the adapter hears of a sleep state the running pins' streams pause, and once the device
// is back in D0 they run again. The pins' clients see no state change: a pin stays at RUN (a RUN
// asked meanwhile waits for the wake), and its positions go on from where they were.
VOID PcWavePinsSleep(PcPinPower* power);
VOID PcWavePinsWake(PcPinPower* power);

// ---- stream IRPs (PinStreaming.cpp) ----

// IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM: checks the headers and queues the IRP
// (STATUS_PENDING, cancellable), or completes it at once; returns what the dispatch returns.
NTSTATUS PcWavePinStreamIrp(PcWavePin* pin, PIRP irp, bool write);
// Render, under the pin's lock at DISPATCH_LEVEL: copies up to `bytes` of the queued IRPs' data
// into the block at `destination`; IRPs fully copied move to `done`. Returns the bytes copied.
ULONG PcWavePinTakeIrpBytes(PcWavePin* pin, PUCHAR destination, ULONG bytes, std::vector<PIRP>* done);
// Capture, under the pin's lock: moves captured bytes waiting in Client into the queued IRPs;
// IRPs filled move to `done`.
VOID PcWavePinFillIrps(PcWavePin* pin, std::vector<PIRP>* done);
// Completes IRPs taken from the queue (never under the pin's lock).
VOID PcWavePinCompleteIrps(std::vector<PIRP>& done);
// Completes every queued IRP with STATUS_CANCELLED and the bytes it got so far, and waits until
// a cancellation already running has completed its IRP. PASSIVE_LEVEL.
VOID PcWavePinCancelIrps(PcWavePin* pin);
// Render bytes of the queued IRPs not yet copied into the block.
ULONG PcWavePinIrpBytesLeft(PcWavePin* pin);

// ---- KS requests on pin file objects (PinKs.cpp) ----

// Whether the file object is a pin instance made by PcDispatchPinCreate.
bool PcIsPinFile(PFILE_OBJECT file);
// IRP_MJ_CREATE relative to a filter's file object; IRP_MJ_CLOSE and IRP_MJ_DEVICE_CONTROL on a
// pin's. Each completes the IRP (or queues it) and returns the dispatch status.
NTSTATUS PcDispatchPinCreate(PIRP irp, PFILE_OBJECT file);
NTSTATUS PcDispatchPinClose(PIRP irp, PFILE_OBJECT file);
NTSTATUS PcDispatchPinControl(PIRP irp, PFILE_OBJECT file);
// KSPROPSETID_Pin requests on a filter; STATUS_NOT_FOUND for ids the port leaves to the tables.
// `descriptor` and `miniport` are the port's children, held by the caller.
NTSTATUS PcFilterPinProperty(IPcSubdevice* port, const PCFILTER_DESCRIPTOR* descriptor, IMiniport* miniport,
                             const void* input, ULONG inputSize, void* value, ULONG* valueSize);

}  // namespace platform
