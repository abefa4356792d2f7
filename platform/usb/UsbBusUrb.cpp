// URBs as a host controller takes them: every field checked before the bus reads past it, the
// pipes of the selected configuration and interfaces, and the frames an isochronous URB takes.
// Locking as in UsbBus.cpp.
#include "platform/usb/UsbBus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/nt/Clock.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Time.h"
#include "platform/nt/WorkItem.h"
#include "platform/io/IoHost.h"
#include "platform/usb/UsbBusInternal.h"

namespace platform::usb {

namespace detail {

UCHAR* TransferBuffer(PVOID buffer, PMDL mdl)
{
    // A direct buffer is preferred over an MDL. The result is null when neither is given or the
    // MDL cannot be mapped, and callers treat null with a nonzero length as invalid.
    if (buffer != nullptr) {
        return static_cast<UCHAR*>(buffer);
    }
    return mdl != nullptr ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) : nullptr;
}

ULONG PipeMaxPacket(USHORT wMaxPacketSize)
{
    // Bits 0 to 10 give the packet size, and bits 11 and 12 give extra transactions per
    // microframe. For example, 0x1400 gives 1024 * (1 + 2) = 3072 bytes.
    return static_cast<ULONG>(wMaxPacketSize & 0x7FF) * (1 + ((wMaxPacketSize >> 11) & 3));
}

bool IsVendorOrClass(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return true;
    default: return false;
    }
}

ULONG MinimumUrbLength(USHORT function)
{
    // This is the smallest header length before the bus reads function-specific fields. Variable
    // parts are checked later: the interface list in SelectConfiguration and SelectInterface, the
    // packet array in CheckIsochronous.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE: return offsetof(_URB_SELECT_INTERFACE, Interface) +
                                               USBD_INTERFACE_INFORMATION_HEADER_SIZE;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER: return sizeof(_URB_CONTROL_TRANSFER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER: return offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    default: return IsVendorOrClass(function) ? sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) : sizeof(_URB_HEADER);
    }
}

USB_DEFAULT_PIPE_SETUP_PACKET SetupOf(PURB urb)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        const auto& r = urb->UrbControlDescriptorRequest;
        s.bmRequestType = BMREQUEST_DEVICE_TO_HOST;
        s.bRequest = USB_REQUEST_GET_DESCRIPTOR;
        // The descriptor type goes in the high byte and the index in the low byte: a configuration
        // descriptor (type 2) at index 0 gives wValue 0x0200. The direction is always device to
        // host.
        s.wValue = static_cast<USHORT>((r.DescriptorType << 8) | r.Index);
        s.wIndex = r.LanguageId;
        s.wLength = static_cast<USHORT>(r.TransferBufferLength);
    } else if (function == URB_FUNCTION_CONTROL_TRANSFER) {
        std::memcpy(&s, urb->UrbControlTransfer.SetupPacket, sizeof s);
    } else {
        const auto& r = urb->UrbControlVendorClassRequest;
        const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        UCHAR recipient = BMREQUEST_TO_DEVICE;
        if (function == URB_FUNCTION_VENDOR_INTERFACE || function == URB_FUNCTION_CLASS_INTERFACE) {
            recipient = BMREQUEST_TO_INTERFACE;
        } else if (function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_CLASS_ENDPOINT) {
            recipient = BMREQUEST_TO_ENDPOINT;
        } else if (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER) {
            recipient = BMREQUEST_TO_OTHER;
        }
        // Bit 0x80 marks an IN transfer. The reserved bits the driver gave are merged in
        // unchanged.
        s.bmRequestType = static_cast<UCHAR>((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) | recipient |
                                             ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                             r.RequestTypeReservedBits);
        s.bRequest = r.Request;
        s.wValue = r.Value;
        s.wIndex = r.Index;
        s.wLength = static_cast<USHORT>(r.TransferBufferLength);
    }
    return s;
}

}  // namespace detail

using detail::IsVendorOrClass;
using detail::MinimumUrbLength;
using detail::PipeMaxPacket;
using detail::TransferBuffer;

NTSTATUS UsbBus::Fail(PIRP irp, PURB urb, USBD_STATUS status)
{
    // The URB is completed and the same NT status is returned, so that dispatch code can return
    // Fail's result directly.
    const NTSTATUS nt = UsbdStatusToNtStatus(status);
    Complete(irp, urb, status, nt, 0);
    return nt;
}

// Callers hold m_lock. The pointer stays valid only until that pipe is erased, which happens when
// an interface or configuration is selected.
UsbBus::Pipe* UsbBus::FindPipe(USBD_PIPE_HANDLE handle)
{
    auto it = m_pipes.find(handle);
    return it == m_pipes.end() ? nullptr : &it->second;
}

NTSTATUS UsbBus::SubmitUrb(PIRP irp, PURB urb)
{
    // Without a URB there is no USBD status to set, so only the IRP fails.
    if (urb == nullptr) {
        Complete(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT function = urb->UrbHeader.Function;
    if (urb->UrbHeader.Length < MinimumUrbLength(function)) {
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    // The URB and its transfer buffer are checked as the bus takes them: a buffer filled past its
    // end shows here, where the driver handed it on after filling it, not when it is freed.
    platform::PoolCheckBlockAt(urb, "URB given to the bus");
    if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
        function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_CONTROL_TRANSFER ||
        IsVendorOrClass(function)) {
        // These share the position of the transfer buffer.
        static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBuffer) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer));
        static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBuffer) == offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer));
        if (urb->UrbIsochronousTransfer.TransferBuffer != nullptr) {
            platform::PoolCheckBlockAt(urb->UrbIsochronousTransfer.TransferBuffer, "transfer buffer given to the bus");
        }
    }
    // A Fail below overwrites this status with its own.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (!Connected()) {
        return Fail(irp, urb, USBD_STATUS_DEVICE_GONE);
    }
    // The frame number is the one request a suspended port still answers.
    if (function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER && RefuseOnSuspendedPort(irp, urb)) {
        return STATUS_DEVICE_NOT_READY;
    }

    Entry e{};
    e.Kind = Work::Complete;
    // Requests without a device side complete at the start of the frame after the current one.
    e.Due = FrameStart(FrameNow() + 1);
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        const USBD_STATUS s = SelectConfiguration(urb);
        // The selection takes effect at once, and only its completion waits for the frame.
        return USBD_SUCCESS(s) ? Queue(irp, e) : Fail(irp, urb, s);
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
        const USBD_STATUS s = SelectInterface(urb);
        return USBD_SUCCESS(s) ? Queue(irp, e) : Fail(irp, urb, s);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = Frame();
        Complete(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        std::vector<Entry> aborted;
        UCHAR endpoint = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                // 0xFF marks an unknown handle, and it is acted on after the lock is released.
                endpoint = 0xFF;
            } else if (function == URB_FUNCTION_ABORT_PIPE) {
                for (auto it = m_queue.begin(); it != m_queue.end();) {
                    // Control and completion-only entries are never aborted. Finished transfers,
                    // whose cancel routine is gone, complete normally.
                    if (it->Urb != nullptr && it->Kind != Work::Complete && it->Kind != Work::Control &&
                        it->PipeCopy.Handle == pipe->Handle && IoSetCancelRoutine(it->Irp, nullptr) != nullptr) {
                        aborted.push_back(*it);
                        it = m_queue.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Resetting NextFrame means the pipe's next ASAP URB starts at the next frame and
                // no gap is counted.
                pipe->NextFrame = 0;
            } else {
                pipe->Halted = false;
                pipe->NextFrame = 0;
                endpoint = pipe->EndpointAddress;
            }
        }
        if (endpoint == 0xFF) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        // Aborted transfers complete before the abort itself is queued, so they finish before it.
        for (Entry& a : aborted) {
            Complete(a.Irp, a.Urb, USBD_STATUS_CANCELED, STATUS_CANCELLED, 0);
        }
        if (function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            m_model->ClearStall(endpoint);
        }
        return Queue(irp, e);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        const auto& t = urb->UrbBulkOrInterruptTransfer;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            Pipe* pipe = FindPipe(t.PipeHandle);
            if (pipe != nullptr) {
                // The pipe is copied under the lock. A zero Handle in the copy means no such pipe,
                // and later changes to the pipe do not affect this request.
                e.PipeCopy = *pipe;
            }
        }
        if (e.PipeCopy.Handle == nullptr) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        if (e.PipeCopy.Type != USB_ENDPOINT_TYPE_BULK && e.PipeCopy.Type != USB_ENDPOINT_TYPE_INTERRUPT) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        if (t.TransferBufferLength > 0 && TransferBuffer(t.TransferBuffer, t.TransferBufferMDL) == nullptr) {
            return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        if (e.PipeCopy.Halted) {
            return Fail(irp, urb, USBD_STATUS_ENDPOINT_HALTED);
        }
        e.Kind = Work::BulkOrInterrupt;
        return Queue(irp, e);
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
        const USBD_STATUS s = CheckIsochronous(urb, e);
        return USBD_SUCCESS(s) ? Queue(irp, e) : Fail(irp, urb, s);
    }
    default:
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_CONTROL_TRANSFER ||
            IsVendorOrClass(function)) {
            // Control transfers share their field positions up to the setup data.
            const auto& t = urb->UrbControlVendorClassRequest;
            // wLength in the setup packet has 16 bits, so longer buffers cannot be described.
            if (t.TransferBufferLength > 0xFFFF ||
                (t.TransferBufferLength > 0 && TransferBuffer(t.TransferBuffer, t.TransferBufferMDL) == nullptr)) {
                return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER);
            }
            e.Kind = Work::Control;
            return Queue(irp, e);
        }
        return Fail(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

USBD_STATUS UsbBus::CheckIsochronous(PURB urb, Entry& e)
{
    auto& t = urb->UrbIsochronousTransfer;
    const ULONG packets = t.NumberOfPackets;
    // A URB of at most 1024 packets is accepted, and its header Length must cover the whole packet
    // array before any descriptor is read.
    if (packets == 0 || packets > 1024 || urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // Checks and frame reservation happen under one lock, so two URBs on the same pipe cannot be
    // given overlapping frames.
    std::lock_guard<std::mutex> guard(m_lock);
    Pipe* pipe = FindPipe(t.PipeHandle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    if (pipe->Type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (t.TransferBufferLength > 0 && TransferBuffer(t.TransferBuffer, t.TransferBufferMDL) == nullptr) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // High speed: one packet per bInterval microframes (bInterval 1..4: 8, 4, 2 or 1 per frame).
    ULONG perFrame = 1;
    if (m_model->IsHighSpeed() && pipe->Interval >= 1 && pipe->Interval <= 4) {
        // bInterval 2 gives 8 >> 1 = 4 packets per frame. A 12-packet URB then takes 3 frames; 10
        // packets would be refused by the check below.
        perFrame = 8u >> (pipe->Interval - 1);
    }
    if (packets % perFrame != 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress);
    const USBD_ISO_PACKET_DESCRIPTOR* packet = t.IsoPacket;
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG end = i + 1 < packets ? packet[i + 1].Offset : t.TransferBufferLength;
        // The packet offsets must not decrease and must stay inside the buffer.
        if (packet[i].Offset > t.TransferBufferLength || end < packet[i].Offset || end > t.TransferBufferLength) {
            return USBD_STATUS_INVALID_PARAMETER;  // the buffer is shorter than the packets
        }
        if (!in && end - packet[i].Offset > pipe->MaxPacket) {
            return USBD_STATUS_INVALID_PARAMETER;  // larger than the endpoint may carry
        }
    }
    if (pipe->Halted) {
        return USBD_STATUS_ENDPOINT_HALTED;
    }
    const uint64_t now = FrameNow();
    const uint64_t frames = packets / perFrame;
    uint64_t start;
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // ASAP continues right after the pipe's previous URB, or at the next frame if the pipe is
        // idle or has fallen behind.
        start = std::max(pipe->NextFrame, now + 1);
    } else {
        // Wrap-aware: the frame must lie ahead of the one in progress and not inside what the
        // pipe has already scheduled.
        const auto ahead = static_cast<int32_t>(t.StartFrame - static_cast<ULONG>(now));
        if (ahead <= 0 || ahead > 1024) {
            return USBD_STATUS_BAD_START_FRAME;
        }
        start = now + static_cast<uint64_t>(ahead);
        if (start < pipe->NextFrame) {
            return USBD_STATUS_BAD_START_FRAME;
        }
    }
    // Frames between the pipe's last URB and this one go out without a packet.
    e.GapFrom = pipe->NextFrame;
    // With NextFrame 100 and start 103, frames 100 to 102 are a gap of 3. There is no gap for a
    // pipe with no earlier URB or one just aborted or reset.
    e.GapFrames = pipe->NextFrame != 0 ? start - pipe->NextFrame : 0;
    t.StartFrame = static_cast<ULONG>(start);
    t.ErrorCount = 0;
    // Frames are reserved now, at submission, so later URBs line up behind this one even before it
    // runs.
    pipe->NextFrame = start + frames;
    e.Kind = Work::Isochronous;
    e.PipeCopy = *pipe;
    e.StartFrame = start;
    e.PacketsPerFrame = perFrame;
    // Due is the start of the frame after the URB's last one, which is when its frames end.
    e.Due = FrameStart(start + frames);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::FillInterface(const std::vector<UCHAR>& config, PUSBD_INTERFACE_INFORMATION info, ULONG room)
{
    const UCHAR* begin = config.data();
    const UCHAR* end = begin + config.size();
    const UCHAR* found = nullptr;
    // Each step needs two bytes and a length byte of at least 2 that fits in what remains. A
    // malformed descriptor ends the walk instead of reading past the buffer.
    for (const UCHAR* p = begin; end - p >= 2 && p[0] >= 2 && p[0] <= end - p; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            p[2] == info->InterfaceNumber && p[3] == info->AlternateSetting) {
            found = p;
            break;
        }
    }
    if (found == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    USB_INTERFACE_DESCRIPTOR d;
    std::memcpy(&d, found, sizeof d);
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    // Endpoints belong to the interface until the next interface descriptor. Endpoints beyond
    // bNumEndpoints are ignored, and too few is an invalid descriptor.
    for (const UCHAR* p = found + found[0]; end - p >= 2 && p[0] >= 2 && p[0] <= end - p; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
            endpoints.size() < d.bNumEndpoints) {
            USB_ENDPOINT_DESCRIPTOR ep;
            std::memcpy(&ep, p, sizeof ep);
            endpoints.push_back(ep);
        }
    }
    if (endpoints.size() != d.bNumEndpoints) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    // The caller's space is checked before anything is written into info.
    if (room < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(endpoints.size()))) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    info->Class = d.bInterfaceClass;
    info->SubClass = d.bInterfaceSubClass;
    info->Protocol = d.bInterfaceProtocol;
    info->NumberOfPipes = static_cast<ULONG>(endpoints.size());
    std::lock_guard<std::mutex> guard(m_lock);
    // Handles come from one counter in steps of 16, so interface, pipe and configuration handles
    // never repeat within a bus.
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(m_nextHandle += 16);
    for (auto it = m_pipes.begin(); it != m_pipes.end();) {
        // The old pipes of this interface number are dropped, so their handles become invalid.
        it = it->second.Interface == d.bInterfaceNumber ? m_pipes.erase(it) : std::next(it);
    }
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR& ep = endpoints[i];
        Pipe pipe{};
        pipe.Handle = reinterpret_cast<USBD_PIPE_HANDLE>(m_nextHandle += 16);
        pipe.EndpointAddress = ep.bEndpointAddress;
        pipe.Type = ep.bmAttributes & USB_ENDPOINT_TYPE_MASK;
        pipe.Interval = ep.bInterval;
        pipe.MaxPacket = PipeMaxPacket(ep.wMaxPacketSize);
        pipe.Interface = d.bInterfaceNumber;
        m_pipes[pipe.Handle] = pipe;
        pipes[i].MaximumPacketSize = static_cast<USHORT>(pipe.MaxPacket);
        pipes[i].EndpointAddress = ep.bEndpointAddress;
        pipes[i].Interval = ep.bInterval;
        pipes[i].PipeType = static_cast<USBD_PIPE_TYPE>(pipe.Type);
        pipes[i].PipeHandle = pipe.Handle;
        // The caller's MaximumTransferSize is kept unless it is zero.
        if (pipes[i].MaximumTransferSize == 0) {
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::SelectConfiguration(PURB urb)
{
    auto& s = urb->UrbSelectConfiguration;
    // A null descriptor unconfigures the device: all pipes and the configuration handle are
    // dropped.
    if (s.ConfigurationDescriptor == nullptr) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pipes.clear();
        m_configurationHandle = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    std::vector<UCHAR> config = m_model->ConfigurationDescriptor(0);
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    // wTotalLength is little-endian in bytes 2 and 3, and it only shortens the model's descriptor,
    // never lengthens it.
    const ULONG total = config[2] | (config[3] << 8);
    if (total < config.size()) {
        config.resize(total);
    }
    // Byte 5 is the configuration value passed to the model.
    if (!m_model->SelectConfiguration(config[5])) {
        return USBD_STATUS_STALL_PID;
    }
    {
        // Unconfigured until every listed interface is in place.
        std::lock_guard<std::mutex> guard(m_lock);
        m_pipes.clear();
        m_configuration = config;
        m_configurationHandle = nullptr;
    }
    // The interfaces the driver listed: as many as its configuration says, each within the URB.
    const UCHAR count = s.ConfigurationDescriptor->bNumInterfaces;
    auto* p = reinterpret_cast<UCHAR*>(&s.Interface);
    const UCHAR* end = reinterpret_cast<UCHAR*>(urb) + urb->UrbHeader.Length;
    for (UCHAR i = 0; i < count; ++i) {
        if (end - p < static_cast<ptrdiff_t>(USBD_INTERFACE_INFORMATION_HEADER_SIZE)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        // Each entry's own Length must cover its header and fit in the URB, since it is also the
        // step to the next entry.
        if (info->Length < USBD_INTERFACE_INFORMATION_HEADER_SIZE || info->Length > end - p) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        const USBD_STATUS status = FillInterface(config, info, info->Length);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        p += info->Length;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // The handle is set only after every interface succeeded. A failure leaves it null, and
    // SelectInterface then refuses.
    m_configurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(m_nextHandle += 16);
    s.ConfigurationHandle = m_configurationHandle;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::SelectInterface(PURB urb)
{
    auto& s = urb->UrbSelectInterface;
    std::vector<UCHAR> config;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (s.ConfigurationHandle == nullptr || s.ConfigurationHandle != m_configurationHandle) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        config = m_configuration;
    }
    // The usable space is the smaller of what the interface entry claims and what the URB actually
    // holds.
    const ULONG room = std::min<ULONG>(s.Interface.Length, urb->UrbHeader.Length - offsetof(_URB_SELECT_INTERFACE, Interface));
    if (room < USBD_INTERFACE_INFORMATION_HEADER_SIZE) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // Check before asking the device, so that a refused request leaves the old setting in place.
    bool exists = false;
    for (const UCHAR* p = config.data(); config.data() + config.size() - p >= 2 && p[0] >= 2 &&
                                         p[0] <= config.data() + config.size() - p;
         p += p[0]) {
        // 9 is the size of an interface descriptor, the same bound that FillInterface checks with
        // sizeof.
        exists = exists || (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= 9 && p[2] == s.Interface.InterfaceNumber &&
                            p[3] == s.Interface.AlternateSetting);
    }
    if (!exists) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // The host aborts the interface's pipes before it sends SET_INTERFACE.
    CancelInterfaceTransfers(s.Interface.InterfaceNumber);
    if (!m_model->SelectInterface(s.Interface.InterfaceNumber, s.Interface.AlternateSetting)) {
        return USBD_STATUS_STALL_PID;
    }
    // On success, FillInterface replaces the interface's pipes and hands out new handles.
    return FillInterface(config, &s.Interface, room);
}

}  // namespace platform::usb
