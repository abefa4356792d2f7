/*
 * Gives the host a view of an adapter's audio filters: it lists subdevices and reads their
 * descriptors through platform helpers, opens filters and related objects as file objects on the
 * top of the adapter's stack, and sends KS property and event requests to them. Every request goes
 * through Send, which builds one IRP, waits for it when it pends and returns the status from its
 * IO_STATUS_BLOCK. Successful opens are recorded in m_open. Close removes an object from that
 * list, sends cleanup and then close, and deletes it. The destructor closes what is left.
 * DumpTopology chains Describe, Open, property reads and Close into text.
 */
#include "host/FilterBrowser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/nt/Ob.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/RtlString.h"
#include "platform/io/IoHost.h"

namespace host {

FilterBrowser::~FilterBrowser()
{
    // Newest first: an object opened relative to another goes before it.
    const std::vector<PFILE_OBJECT> open(m_open.rbegin(), m_open.rend());
    // The loop walks a copy because Close erases each object from m_open as it goes.
    for (PFILE_OBJECT f : open) {
        Close(f);
    }
}

std::vector<std::u16string> FilterBrowser::FiltersOfCategory(const GUID& category) const
{
    std::vector<std::u16string> names;
    for (const auto& f : Filters()) {
        // Categories and SymbolicLinks are indexed in parallel. A filter whose category matches on
        // several enabled interfaces is pushed once for each match.
        for (size_t i = 0; i < f.Categories.size(); ++i) {
            if (IsEqualGUID(f.Categories[i], category) &&
                platform::IoInterfaceState(f.SymbolicLinks[i]) == platform::InterfaceState::Enabled) {
                names.push_back(f.Name);
            }
        }
    }
    return names;
}

std::optional<FilterDescription> FilterBrowser::Describe(std::u16string_view name) const
{
    // Copied while the filter stays registered: a stop takes its miniport, and the descriptor
    // with it, away as soon as it is unregistered.
    FilterDescription out;
    const bool found = platform::PcReadFilterDescriptor(m_device, name, [&out](const PCFILTER_DESCRIPTOR& d) {
        // A PinSize of 0 falls back to the bare descriptor size. A larger PinSize lets a driver
        // append its own data after each pin, so pin i sits at i * stride bytes. For example, with
        // a stride of 48, pin 2 starts at byte 96.
        const ULONG pinStride = d.PinSize != 0 ? d.PinSize : sizeof(PCPIN_DESCRIPTOR);
        for (ULONG i = 0; i < d.PinCount; ++i) {
            const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d.Pins) +
                                                                        static_cast<size_t>(i) * pinStride);
            const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
            // Null Category or Name pointers are recorded as GUID_NULL, so callers compare against
            // GUID_NULL instead of testing pointers.
            out.Pins.push_back({ks.DataFlow, ks.Communication, ks.Category != nullptr ? *ks.Category : GUID_NULL,
                                ks.DataRangesCount, ks.Name != nullptr ? *ks.Name : GUID_NULL});
        }
        const ULONG nodeStride = d.NodeSize != 0 ? d.NodeSize : sizeof(PCNODE_DESCRIPTOR);
        for (ULONG i = 0; i < d.NodeCount; ++i) {
            const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d.Nodes) +
                                                                          static_cast<size_t>(i) * nodeStride);
            out.Nodes.push_back({node->Type != nullptr ? *node->Type : GUID_NULL,
                                 node->Name != nullptr ? *node->Name : GUID_NULL});
        }
        // A null array leaves the vector empty whatever its count says.
        if (d.Connections != nullptr) {
            out.Connections.assign(d.Connections, d.Connections + d.ConnectionCount);
        }
        if (d.Categories != nullptr) {
            out.Categories.assign(d.Categories, d.Categories + d.CategoryCount);
        }
    });
    // When the reader reports no descriptor for the name, the partly filled description is
    // dropped.
    if (!found) {
        return std::nullopt;
    }
    return out;
}

NTSTATUS FilterBrowser::Send(PFILE_OBJECT filter, UCHAR major, ULONG code, const void* input, ULONG inputSize,
                             void* output, ULONG outputSize, ULONG_PTR* information)
{
    // The referenced top of the stack is dereferenced on every path out, including a failed
    // allocation.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m_device);
    // The top device's StackSize gives every driver below it a stack location.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The event and status block live on this frame, so Send must not return before the IRP
    // completes. Waiting whenever IoCallDriver pends guarantees that.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    // KS IOCTLs are METHOD_NEITHER: the output buffer goes in UserBuffer and the input in
    // Type3InputBuffer, both handed over unchanged.
    irp->UserBuffer = output;
    irp->RequestorMode = KernelMode;
    // The file object on the stack location tells the driver which open filter or pin the request
    // is for.
    PIO_STACK_LOCATION stack = platform::IoPrepareNextStackLocation(irp, major, 0, filter);
    // Create, cleanup and close need only the major code, so only device control fills parameters.
    if (major == IRP_MJ_DEVICE_CONTROL) {
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        stack->Parameters.DeviceIoControl.InputBufferLength = inputSize;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outputSize;
    }
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    // Information is the byte count the driver reported, which for a KS request is the size
    // written or the size needed.
    if (information != nullptr) {
        *information = iosb.Information;
    }
    return iosb.Status;
}

PFILE_OBJECT FilterBrowser::Open(std::u16string_view name, NTSTATUS* status)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(m_device);
    // The reference string becomes the file name under the device, so "Wave" is opened as "\Wave".
    PFILE_OBJECT file = platform::IoCreateFileObject(top, u"\\" + std::u16string(name));
    NTSTATUS result = file == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    if (file != nullptr) {
        result = Send(file, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
        // A create that fails is never closed: the driver did not open it, so only the file object
        // is deleted.
        if (!NT_SUCCESS(result)) {
            platform::IoDeleteFileObject(file);
            file = nullptr;
        }
    }
    if (status != nullptr) {
        *status = result;
    }
    // Only successful opens are tracked, so Close and the destructor never touch a failed one.
    if (file != nullptr) {
        m_open.push_back(file);
    }
    return file;
}

PFILE_OBJECT FilterBrowser::OpenRelated(PFILE_OBJECT parent, std::u16string_view name, NTSTATUS* status)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(m_device);
    // The name is used as given, with no leading backslash, because it is resolved relative to the
    // parent.
    PFILE_OBJECT file = platform::IoCreateFileObject(top, name);
    NTSTATUS result = file == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    if (file != nullptr) {
        // The parent must be set before the create, since the driver finds the parent filter
        // through it.
        file->RelatedFileObject = parent;
        result = Send(file, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
        if (!NT_SUCCESS(result)) {
            platform::IoDeleteFileObject(file);
            file = nullptr;
        }
    }
    if (status != nullptr) {
        *status = result;
    }
    if (file != nullptr) {
        m_open.push_back(file);
    }
    return file;
}

NTSTATUS FilterBrowser::Close(PFILE_OBJECT filter)
{
    // An unknown or already closed object returns STATUS_INVALID_HANDLE untouched. Erasing it
    // first makes a second Close of the same pointer take this path.
    auto it = std::find(m_open.begin(), m_open.end(), filter);
    if (it == m_open.end()) {
        return STATUS_INVALID_HANDLE;
    }
    m_open.erase(it);
    NTSTATUS status;
    {
        // The cleanup and the close must reach the driver, or the handle's views or the filter's
        // port stay behind: the host's own IRPs are not ones an injected failure may take. The
        // cleanup goes first, as the I/O manager sends it at the last handle's close.
        platform::PoolHostAllocationScope hostAllocation;
        // The cleanup's status is ignored; only the close's status is returned.
        Send(filter, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0, nullptr);
        status = Send(filter, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    }
    // The file object is deleted whatever status the close returned.
    platform::IoDeleteFileObject(filter);
    return status;
}

KsResult FilterBrowser::RawProperty(PFILE_OBJECT filter, const void* input, ULONG inputSize, void* value,
                                    ULONG valueSize)
{
    ULONG_PTR information = 0;
    const NTSTATUS status =
        Send(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, input, inputSize, value, valueSize, &information);
    // The byte count is narrowed to ULONG, matching the size type of the value buffer.
    return {status, static_cast<ULONG>(information)};
}

namespace {

// The request header and instance bytes as the audio stack lays them out.
std::vector<uint8_t> BuildHeader(KsTarget target, const GUID& set, ULONG id, ULONG flags, const void* instance,
                                 ULONG instanceSize, bool isEvent)
{
    std::vector<uint8_t> input;
    KSIDENTIFIER header{set, id, flags};
    // Node requests get the topology flag and a KSNODEPROPERTY carrying the node id. Pin requests
    // get a KSP_PIN carrying the pin id. Filter requests get the bare identifier. Each trailing
    // reserved field is zero.
    if (target.What == KsTarget::Kind::Node) {
        // Events and properties use different topology flag constants, hence isEvent.
        header.Flags |= isEvent ? KSEVENT_TYPE_TOPOLOGY : KSPROPERTY_TYPE_TOPOLOGY;
        KSNODEPROPERTY node{header, target.Id, 0};
        input.resize(sizeof node);
        std::memcpy(input.data(), &node, sizeof node);
    } else if (target.What == KsTarget::Kind::Pin) {
        KSP_PIN pin{header, target.Id, 0};
        input.resize(sizeof pin);
        std::memcpy(input.data(), &pin, sizeof pin);
    } else {
        input.resize(sizeof header);
        std::memcpy(input.data(), &header, sizeof header);
    }
    // Instance bytes, such as a channel index, go directly after the header.
    if (instanceSize != 0) {
        const auto* bytes = static_cast<const uint8_t*>(instance);
        input.insert(input.end(), bytes, bytes + instanceSize);
    }
    return input;
}

}  // namespace

KsResult FilterBrowser::Property(PFILE_OBJECT filter, KsTarget target, const GUID& set, ULONG id, ULONG verb,
                                 void* value, ULONG valueSize, const void* instance, ULONG instanceSize)
{
    // The verb travels in the header's flags.
    std::vector<uint8_t> input = BuildHeader(target, set, id, verb, instance, instanceSize, false);
    return RawProperty(filter, input.data(), static_cast<ULONG>(input.size()), value, valueSize);
}

std::vector<uint8_t> FilterBrowser::DescribeProperty(PFILE_OBJECT filter, KsTarget target, const GUID& set, ULONG id,
                                                     NTSTATUS* status)
{
    // The first request asks only for the description itself.
    std::vector<uint8_t> reply(sizeof(KSPROPERTY_DESCRIPTION));
    KsResult r = Property(filter, target, set, id, KSPROPERTY_TYPE_BASICSUPPORT, reply.data(),
                          static_cast<ULONG>(reply.size()));
    // A second request is sent only when the first one succeeded with a full description that
    // announces more. For example, a DescriptionSize of 64 resizes the reply to 64 bytes and asks
    // again.
    if (NT_SUCCESS(r.Status) && r.Bytes == sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION d;
        std::memcpy(&d, reply.data(), sizeof d);
        if (d.DescriptionSize > sizeof d) {
            reply.resize(d.DescriptionSize);
            r = Property(filter, target, set, id, KSPROPERTY_TYPE_BASICSUPPORT, reply.data(),
                         static_cast<ULONG>(reply.size()));
        }
    }
    if (status != nullptr) *status = r.Status;
    // On failure the result is empty and *status holds the last request's status.
    if (!NT_SUCCESS(r.Status)) return {};
    // The reply is trimmed to the bytes actually returned.
    reply.resize(r.Bytes);
    return reply;
}

std::vector<uint8_t> FilterBrowser::GetList(PFILE_OBJECT filter, KsTarget target, const GUID& set, ULONG id,
                                            NTSTATUS* status, const void* instance, ULONG instanceSize)
{
    // The size query passes no buffer. A driver answers STATUS_BUFFER_OVERFLOW with the needed
    // size in Bytes, and the second request reads that many bytes.
    KsResult r = Property(filter, target, set, id, KSPROPERTY_TYPE_GET, nullptr, 0, instance, instanceSize);
    std::vector<uint8_t> reply;
    if (r.Status == STATUS_BUFFER_OVERFLOW) {
        reply.resize(r.Bytes);
        r = Property(filter, target, set, id, KSPROPERTY_TYPE_GET, reply.data(), static_cast<ULONG>(reply.size()),
                     instance, instanceSize);
    }
    if (status != nullptr) *status = r.Status;
    if (!NT_SUCCESS(r.Status)) return {};
    reply.resize(r.Bytes);
    return reply;
}

NTSTATUS FilterBrowser::EnableEvent(PFILE_OBJECT filter, KsTarget target, const GUID& set, ULONG id,
                                    KSEVENTDATA* data)
{
    // isEvent selects the event form of the topology flag for node targets.
    std::vector<uint8_t> input = BuildHeader(target, set, id, KSEVENT_TYPE_ENABLE, nullptr, 0, true);
    // data is the output buffer of the enable. DisableEvent later sends the same pointer as its
    // input so the driver can find the entry.
    return Send(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_ENABLE_EVENT, input.data(),
                static_cast<ULONG>(input.size()), data, sizeof(KSEVENTDATA), nullptr);
}

NTSTATUS FilterBrowser::DisableEvent(PFILE_OBJECT filter, KSEVENTDATA* data)
{
    return Send(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_DISABLE_EVENT, data, sizeof(KSEVENTDATA), nullptr, 0,
                nullptr);
}

}  // namespace host

namespace host {

std::string GuidText(const GUID& g)
{
    // The formatted text is 38 characters, so 40 bytes leaves room for the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

std::string Endpoint(ULONG node, ULONG pin)
{
    // KSFILTER_NODE marks a pin of the filter itself. For example, (KSFILTER_NODE, 1) gives
    // "filter pin 1" and (3, 0) gives "node 3 pin 0".
    return (node == KSFILTER_NODE ? std::string("filter") : "node " + std::to_string(node)) + " pin " +
           std::to_string(pin);
}

// The standard property that carries a node's values, by node type (and name for tones).
bool ValueProperty(const NodeInfo& node, ULONG* id, bool* level)
{
    *level = false;
    // On success *id names the KSPROPSETID_Audio property that holds the node's value.
    if (node.Type == KSNODETYPE_MUTE) {
        *id = KSPROPERTY_AUDIO_MUTE;
    } else if (node.Type == KSNODETYPE_AGC) {
        *id = KSPROPERTY_AUDIO_AGC;
    } else if (node.Type == KSNODETYPE_LOUDNESS) {
        *id = KSPROPERTY_AUDIO_LOUDNESS;
    } else if (node.Type == KSNODETYPE_VOLUME) {
        *id = KSPROPERTY_AUDIO_VOLUMELEVEL;
        *level = true;
    } else if (node.Type == KSNODETYPE_TONE) {
        *level = true;
        // A tone node named neither bass nor treble is read as mid.
        if (node.Name == KSAUDFNAME_BASS) {
            *id = KSPROPERTY_AUDIO_BASS;
        } else if (node.Name == KSAUDFNAME_TREBLE) {
            *id = KSPROPERTY_AUDIO_TREBLE;
        } else {
            *id = KSPROPERTY_AUDIO_MID;
        }
    } else if (node.Type == KSNODETYPE_MUX) {
        *id = KSPROPERTY_AUDIO_MUX_SOURCE;
    } else {
        // Other node types have no standard value and are left out of the dump.
        return false;
    }
    return true;
}

}  // namespace

std::string FilterBrowser::DumpTopology(std::u16string_view name)
{
    const std::optional<FilterDescription> d = Describe(name);
    if (!d) {
        return "no filter\n";
    }
    std::string out;
    for (size_t i = 0; i < d->Pins.size(); ++i) {
        const PinInfo& p = d->Pins[i];
        out += "pin " + std::to_string(i) + (p.DataFlow == KSPIN_DATAFLOW_OUT ? " out" : " in") + " category " +
               GuidText(p.Category) + (p.Name == GUID_NULL ? "" : " name " + GuidText(p.Name)) + "\n";
    }
    for (size_t i = 0; i < d->Nodes.size(); ++i) {
        const NodeInfo& n = d->Nodes[i];
        out += "node " + std::to_string(i) + " type " + GuidText(n.Type) +
               (n.Name == GUID_NULL ? "" : " name " + GuidText(n.Name)) + "\n";
    }
    for (const PCCONNECTION_DESCRIPTOR& c : d->Connections) {
        out += "connection " + Endpoint(c.FromNode, c.FromNodePin) + " -> " + Endpoint(c.ToNode, c.ToNodePin) + "\n";
    }
    // If the filter cannot be opened, the dump stops after the description.
    PFILE_OBJECT filter = Open(name);
    if (filter == nullptr) {
        return out;
    }
    for (size_t i = 0; i < d->Nodes.size(); ++i) {
        ULONG id = 0;
        bool level = false;
        if (!ValueProperty(d->Nodes[i], &id, &level)) {
            continue;
        }
        const KsTarget node = KsTarget::Node(static_cast<ULONG>(i));
        std::string line = "values node " + std::to_string(i) + ":";
        // A mux holds one ULONG source index, with no range and no channels.
        if (id == KSPROPERTY_AUDIO_MUX_SOURCE) {
            ULONG input = 0;
            const KsResult r = Get(filter, node, KSPROPSETID_Audio, id, &input);
            line += NT_SUCCESS(r.Status) ? " input " + std::to_string(input) : " status " + std::to_string(r.Status);
            out += line + "\n";
            continue;
        }
        // Basic support: the description, then the whole reply with the channels' ranges.
        NTSTATUS status = STATUS_SUCCESS;
        const std::vector<uint8_t> reply = DescribeProperty(filter, node, KSPROPSETID_Audio, id, &status);
        KsResult r{status, static_cast<ULONG>(reply.size())};
        ULONG channels = 0;
        // The basic-support reply is laid out as the 40-byte description, then a members header at
        // offset 40, then the first stepping range at offset 56. The header's MembersCount is
        // taken as the channel count.
        if (NT_SUCCESS(r.Status) && r.Bytes >= 56) {
            KSPROPERTY_MEMBERSHEADER h;
            std::memcpy(&h, reply.data() + 40, sizeof h);
            channels = h.MembersCount;
            KSPROPERTY_STEPPING_LONG s;
            std::memcpy(&s, reply.data() + 56, sizeof s);
            line += " range " + std::to_string(s.SignedMinimum) + ".." + std::to_string(s.SignedMaximum) + " step " +
                    std::to_string(s.SteppingDelta);
        }
        // Each channel is read with its index as instance bytes. When basic support failed,
        // channels stays 0 and the line shows no values.
        for (ULONG c = 0; c < channels; ++c) {
            LONG value = 0;
            r = Get(filter, node, KSPROPSETID_Audio, id, &value, &c, sizeof c);
            line += " [" + std::to_string(c) + "] " +
                    (NT_SUCCESS(r.Status) ? std::to_string(value) : "status " + std::to_string(r.Status));
        }
        out += line + "\n";
    }
    // The filter is closed so it does not stay in m_open until the browser goes.
    Close(filter);
    return out;
}

}  // namespace host
