// Simulator-only (not driver code): the faults a SimDevice serves on demand (control requests,
// bulk and interrupt transfers, isochronous packets, URBs and IRPs, stalls, unplugging, port,
// selection, idle and bus-interface answers) and where the device asks for them.
#include "sim/SimDevice.h"

#include <algorithm>

namespace sim {

// Each field left empty matches any value, and a request matches only when every field that is set
// equals the setup packet's. For example, a match with only Request set to 6 matches every request
// whose bRequest is 6, whatever its type, value or index.
bool RequestMatch::Matches(const USB_DEFAULT_PIPE_SETUP_PACKET& s) const
{
    return (!RequestType || *RequestType == s.bmRequestType) && (!Request || *Request == s.bRequest) &&
           (!Value || *Value == s.wValue) && (!Index || *Index == s.wIndex);
}

// Iso faults stay in the order they were added. PacketFault and IsochronousUrbFault serve the
// first one in the list that applies, so an earlier fault for the same endpoint is used up before
// a later one.
void SimDevice::AddIsoFault(const IsoFault& fault)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_isoFaults.push_back(fault);
}

void SimDevice::StallEndpoint(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The stall holds until ClearStall. While it is set, PacketFault answers every packet on the
    // endpoint with USBD_STATUS_STALL_PID, ahead of any other fault.
    m_stalled[endpoint] = true;
}

void SimDevice::FailSelectAlternate(uint8_t interfaceNumber, uint8_t alternateSetting, int times)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A later call for the same interface and alternate setting replaces the count; it does not
    // add to it.
    m_selectAltFaults[{interfaceNumber, alternateSetting}] = times;
}

uint64_t SimDevice::AddFault(RequestMatch match, FaultKind kind, int times, USBD_STATUS status, uint32_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Each call takes the next id, so an id names one fault even after other faults are withdrawn
    // or cleared.
    const uint64_t id = m_nextFaultId++;
    m_faults.push_back({id, match, kind, times, status, length});
    return id;
}

void SimDevice::ClearFaults()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_faults.clear();
}

// Returns true only when the fault was still in the list and had uses left (Times above zero). An
// unknown id, or a fault already used up, gives false. In either found case the fault is removed.
bool SimDevice::WithdrawFault(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = std::find_if(m_faults.begin(), m_faults.end(), [id](const Fault& f) { return f.Id == id; });
    if (it == m_faults.end()) {
        return false;
    }
    const bool unserved = it->Times > 0;
    m_faults.erase(it);
    return unserved;
}

void SimDevice::SetRequestHook(RequestHook hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requestHook = std::move(hook);
}

void SimDevice::FailPackets(uint8_t endpoint, int count, USBD_STATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces any earlier count for the endpoint. PacketFault takes one from the count for each
    // packet it fails, until the count reaches zero.
    m_packetFaults[endpoint] = {count, status};
}

void SimDevice::FailTransfers(uint8_t endpoint, int times, USBD_STATUS status)
{
    // The bus pointer is read under the lock, and the bus call is made only after the guard's
    // scope has ended.
    platform::usb::UsbBus* bus;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_transferFaults[endpoint] = {times, status};
        bus = m_bus;
    }
    // A transfer waiting for data meets the fault at the host's next poll of the endpoint.
    if (bus != nullptr && times > 0) {
        bus->NotifyEndpoint(endpoint);
    }
}

void SimDevice::Unplug()
{
    // As in FailTransfers, the bus is called with m_lock released.
    platform::usb::UsbBus* bus;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bus = m_bus;
    }
    if (bus != nullptr) {
        bus->Unplug();
    }
}

void SimDevice::NoSuchDevice(int times)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_noSuchDevice = times;
}

// Each check is a pair of port-status requests. Clearing m_checkAnswered makes the next request
// the failing first half of a check.
void SimDevice::NoSuchDeviceAtEachCheck(int checks)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_noSuchDeviceChecks = checks;
    m_checkAnswered = false;
}

// PortStatusOverride serves these failures only after the NoSuchDeviceAtEachCheck pairs and the
// NoSuchDevice count are used up.
void SimDevice::FailPortStatus(int times, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_portFailures = times;
    m_portFailure = status;
}

void SimDevice::SetResetPortAnswer(NTSTATUS reset)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_resetAnswer = reset;
}

// A failing reset answer changes nothing on the device. On success, unread IN data is dropped.
// When own values at reset are set, the controls and then every chip take their own values. The
// chips are called with m_lock released. The changed keys from TakeOwnValuesLocked are dropped, so
// no status message is posted.
NTSTATUS SimDevice::ResetPortStatus()
{
    NTSTATUS answer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        answer = m_resetAnswer;
        if (!NT_SUCCESS(answer)) {
            return answer;
        }
        // A device that takes the reset starts over: what it had to send on its interrupt and bulk
        // IN endpoints, and the host had not read yet, is gone.
        m_inData.clear();
        if (!m_ownValuesAtReset) {
            return answer;
        }
        TakeOwnValuesLocked();
    }
    // A device that starts over reports none of its changes: the host restores what it keeps.
    TakeChipsOwnValues();
    return answer;
}

void SimDevice::FailSelectInterface(uint8_t interfaceNumber, int times)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_selectFaults[interfaceNumber] = times;
}

void SimDevice::SetIdleAnswer(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_idleAnswer = status;
}

// The packet's fault, if one applies: a stall, the plain packet count, then the fault list.
std::optional<USBD_STATUS> SimDevice::PacketFault(uint8_t endpoint, uint32_t frame)
{
    // PacketFault takes no lock of its own.
    if (m_stalled[endpoint]) {
        return USBD_STATUS_STALL_PID;
    }
    auto fault = m_packetFaults.find(endpoint);
    if (fault != m_packetFaults.end() && fault->second.first > 0) {
        fault->second.first--;
        return fault->second.second;
    }
    // The frame test compares the unsigned difference cast to signed, so it still works across a
    // wrap of the frame counter. For example, with FromFrame 0xFFFFFFF0, frame 0x10 gives 32, so
    // the fault applies; frame 0xFFFFFFE0 gives -16, so it does not apply yet.
    for (IsoFault& f : m_isoFaults) {
        if (f.What == IsoFault::Scope::Packet && f.Endpoint == endpoint && f.Count > 0 &&
            (!f.FromFrame || static_cast<int32_t>(frame - *f.FromFrame) >= 0)) {
            f.Count--;
            return f.Status;
        }
    }
    return std::nullopt;
}

platform::usb::UsbIsochronousUrbFault SimDevice::IsochronousUrbFault(UCHAR endpoint, ULONG startFrame, ULONG frames)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A loopback on the endpoint is told of every URB before faults are checked, including URBs
    // that a fault then fails.
    if (auto loop = m_loopbacks.find(endpoint); loop != m_loopbacks.end()) {
        loop->second.InTransfer(startFrame, frames);
    }
    // Packet-scope faults are left to PacketFault. A URB-scope fault applies once the URB's last
    // frame, startFrame + frames - 1, reaches FromFrame. For example, start 100 with 8 frames
    // against FromFrame 105 gives 107 - 105 = 2, so the fault applies even though the URB starts
    // earlier.
    for (IsoFault& f : m_isoFaults) {
        if (f.What == IsoFault::Scope::Packet || f.Endpoint != endpoint || f.Count == 0 ||
            (f.FromFrame && static_cast<int32_t>(startFrame + frames - 1 - *f.FromFrame) < 0)) {
            continue;
        }
        f.Count--;
        switch (f.What) {
        case IsoFault::Scope::Urb: return {f.Status, STATUS_SUCCESS};
        // The stalling URB itself gets the same answer as when no fault applies; the packets after
        // it meet the stall in PacketFault.
        case IsoFault::Scope::Stall: m_stalled[endpoint] = true; return {};
        // Setting Count to 0 makes an unplug fault serve once, whatever count it was given.
        case IsoFault::Scope::Unplug: f.Count = 0; return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, true};
        default: return {USBD_STATUS_SUCCESS, f.IrpStatus};
        }
    }
    return {};
}

void SimDevice::ClearStall(UCHAR endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The log shows a CLEAR_FEATURE endpoint-stall request to the endpoint, answered "ok", so the
    // clear appears among the control requests.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                                        endpoint, 0};
    m_stalled[endpoint] = false;
    Record(RequestLogEntry::Kind::Control, &setup, endpoint, 0, "ok");
}

NTSTATUS SimDevice::PortStatusOverride()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Trace for NoSuchDeviceAtEachCheck(1): the first call flips m_checkAnswered to true, drops
    // the count to 0 and fails. The second call enters only because m_checkAnswered is true, flips
    // it back, and succeeds. The third call falls through to the counts below.
    if (m_noSuchDeviceChecks > 0 || m_checkAnswered) {
        // A check's first request fails; the second, which follows it, succeeds.
        m_checkAnswered = !m_checkAnswered;
        if (m_checkAnswered) {
            m_noSuchDeviceChecks--;
            Record(RequestLogEntry::Kind::Port, nullptr, 0, 0, "error");
            return STATUS_NO_SUCH_DEVICE;
        }
        Record(RequestLogEntry::Kind::Port, nullptr, 0, 0, "ok");
        return STATUS_SUCCESS;
    }
    if (m_noSuchDevice > 0) {
        m_noSuchDevice--;
        Record(RequestLogEntry::Kind::Port, nullptr, 0, 0, "error");
        return STATUS_NO_SUCH_DEVICE;
    }
    if (m_portFailures > 0) {
        m_portFailures--;
        Record(RequestLogEntry::Kind::Port, nullptr, 0, 0, "error");
        return m_portFailure;
    }
    // Every answer, failing or not, is recorded as a port entry.
    Record(RequestLogEntry::Kind::Port, nullptr, 0, 0, "ok");
    return STATUS_SUCCESS;
}

NTSTATUS SimDevice::IdleNotificationStatus()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idleAnswer;
}

void SimDevice::FailBusInterface(bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_noBusInterface = fail;
}

void SimDevice::FailBusTime(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_busTimeStatus = status;
}

// Stays false from FailBusInterface(true) until FailBusInterface(false).
bool SimDevice::BusInterfaceAvailable()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_noBusInterface;
}

NTSTATUS SimDevice::QueryBusTimeStatus()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_busTimeStatus;
}

}  // namespace sim
