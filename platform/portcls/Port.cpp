// The topology and wave-cyclic ports: miniport binding, property and event dispatch through the
// filter's automation tables, the port's event list and its version.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/nt/Dpc.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "platform/portcls/PortClsHost.h"
#include "platform/portcls/PortClsInternal.h"
#include "platform/portcls/WavePinInternal.h"

namespace platform {
namespace {

// Tags the pool block that holds each Port.
constexpr ULONG kPortTag = MakePoolTag("PcPt");
// Tags the KSEVENT_ENTRY blocks that EnableEvent allocates.
constexpr ULONG kEventEntryTag = MakePoolTag("PcEv");

// Shared by every port's GetVersion and changed only through PcSetVersion.
std::atomic<ULONG> g_version{PORTCLS_VERSION_DEFAULT};
// Counts Ports constructed and not yet destroyed, for PcLivePortCount.
std::atomic<size_t> g_livePorts{0};

// The verbs a request may carry: exactly one of them.
bool IsSingleVerb(ULONG verb)
{
    // Combined flags, or any flag with extra bits, fail this test.
    return verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET || verb == KSPROPERTY_TYPE_BASICSUPPORT;
}

template <typename Item>
const Item* FindItem(const Item* items, ULONG count, ULONG itemSize, const GUID& set, ULONG id)
{
    if (items == nullptr) {
        return nullptr;
    }
    // Items are walked at the table's own item size, so tables with items larger than the struct
    // are stepped over correctly; a size of 0 means the plain struct. The first match wins, and
    // items with a null Set never match.
    const ULONG stride = itemSize != 0 ? itemSize : sizeof(Item);
    const auto* bytes = reinterpret_cast<const UCHAR*>(items);
    for (ULONG i = 0; i < count; ++i) {
        const auto* item = reinterpret_cast<const Item*>(bytes + static_cast<size_t>(i) * stride);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id) {
            return item;
        }
    }
    return nullptr;
}

const PCPROPERTY_ITEM* FindProperty(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id)
{
    return table == nullptr ? nullptr
                            : FindItem(table->Properties, table->PropertyCount, table->PropertyItemSize, set, id);
}

const PCEVENT_ITEM* FindEvent(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id)
{
    return table == nullptr ? nullptr : FindItem(table->Events, table->EventCount, table->EventItemSize, set, id);
}

const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG node)
{
    // The stride is NodeSize, with 0 meaning the plain struct. Callers check node against
    // NodeCount first.
    const ULONG stride = d->NodeSize != 0 ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) +
                                                      static_cast<size_t>(node) * stride);
}

const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG pin)
{
    // The stride is PinSize, with 0 meaning the plain struct. PropertyRequest checks pin against
    // PinCount first.
    const ULONG stride = d->PinSize != 0 ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                     static_cast<size_t>(pin) * stride);
}

// One class serves both port kinds. m_classId decides which IPort face it shows and which miniport
// interface Init asks for.
class Port final : public IPortTopology,
                   public IPortWaveCyclic,
                   public IPortClsVersion,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection,
                   public IPortEvents,
                   public IPcSubdevice {
public:
    // The object starts with one reference, which belongs to the caller of PcNewPort. The notify
    // DPC is bound to this object.
    explicit Port(const GUID& classId) : m_classId(classId)
    {
        KeInitializeDpc(&m_notifyDpc, NotifyDpc, this);
        ++g_livePorts;
    }

    ~Port()
    {
        // A notification still queued is serviced before the port goes.
        KeFlushQueuedDpcs();
        // Each group still waiting in m_notified holds a reference from Notify, which is dropped
        // here.
        for (PSERVICEGROUP group : m_notified) group->Release();
        m_notified.clear();
        // Holders and pins hold the port too: none is left.
        if (m_device != nullptr) {
            PcDeviceForgetPort(m_device, this);
            m_device = nullptr;
        }
        // Children still held go now, and so does anything ReleaseChildren left owed.
        Children children = TakeChildren();
        Free(children);
        Free(m_owed);
        --g_livePorts;
    }

    // IUnknown is always the IPortEvents base, so every IID_IUnknown query and every event entry's
    // Object yield the same pointer.
    PUNKNOWN Identity() { return static_cast<IPortEvents*>(this); }

    // ---- IUnknown ----
    NTSTATUS QueryInterface(REFIID iid, PVOID* ppvObject) override
    {
        if (ppvObject == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PVOID result = nullptr;
        // A topology port never answers IPortWaveCyclic, and a wave-cyclic port never answers
        // IPortTopology.
        const bool topology = IsEqualGUID(m_classId, CLSID_PortTopology);
        if (IsEqualGUID(iid, IID_IUnknown)) {
            result = Identity();
        } else if (IsEqualGUID(iid, IID_IPort)) {
            result = topology ? static_cast<IPort*>(static_cast<IPortTopology*>(this))
                              : static_cast<IPort*>(static_cast<IPortWaveCyclic*>(this));
        } else if (topology && IsEqualGUID(iid, IID_IPortTopology)) {
            result = static_cast<IPortTopology*>(this);
        } else if (!topology && IsEqualGUID(iid, IID_IPortWaveCyclic)) {
            result = static_cast<IPortWaveCyclic*>(this);
        } else if (IsEqualGUID(iid, IID_IPortClsVersion)) {
            result = static_cast<IPortClsVersion*>(this);
        } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
            result = static_cast<IUnregisterSubdevice*>(this);
        } else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
            result = static_cast<IUnregisterPhysicalConnection*>(this);
        } else if (IsEqualGUID(iid, IID_IPortEvents)) {
            result = static_cast<IPortEvents*>(this);
        } else if (IsEqualGUID(iid, IID_IPcSubdevice)) {
            result = static_cast<IPcSubdevice*>(this);
        }
        *ppvObject = result;
        // For an unknown interface, the out pointer is set to null and the status is
        // STATUS_INVALID_PARAMETER.
        if (result == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        const ULONG left = --m_references;
        if (left == 0) {
            // The object was built with placement new in a pool block, so the last release runs
            // the destructor and frees the block by hand.
            this->~Port();
            ExFreePoolWithTag(this, kPortTag);
        }
        return left;
    }

    // ---- IPort ----
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        UNREFERENCED_PARAMETER(Irp);
        IrqlCheckAtMost(PASSIVE_LEVEL, "IPort::Init");
        if (DeviceObject == nullptr || UnknownMiniport == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        {
            // A port whose children went once is done with.
            std::lock_guard<std::mutex> guard(m_childLock);
            // A port initialises once. After ReleaseChildren, m_released stays true, so a released
            // port cannot be given a new miniport.
            if (m_miniport.load() != nullptr || m_released) {
                return STATUS_INVALID_DEVICE_STATE;
            }
        }
        const bool topology = IsEqualGUID(m_classId, CLSID_PortTopology);
        PVOID raw = nullptr;
        // The reference from this query becomes the port's m_miniport reference, which Free
        // releases later.
        NTSTATUS status =
            UnknownMiniport->QueryInterface(topology ? IID_IMiniportTopology : IID_IMiniportWaveCyclic, &raw);
        if (!NT_SUCCESS(status) || raw == nullptr) {
            // A success that returns a null pointer is treated as an invalid miniport.
            return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
        }
        IMiniport* miniport = topology ? static_cast<IMiniport*>(static_cast<IMiniportTopology*>(raw))
                                       : static_cast<IMiniport*>(static_cast<IMiniportWaveCyclic*>(raw));
        status = topology ? static_cast<IMiniportTopology*>(raw)->Init(UnknownAdapter, ResourceList,
                                                                        static_cast<IPortTopology*>(this))
                          : static_cast<IMiniportWaveCyclic*>(raw)->Init(UnknownAdapter, ResourceList,
                                                                          static_cast<IPortWaveCyclic*>(this));
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status)) {
            status = miniport->GetDescription(&descriptor);
            if (NT_SUCCESS(status) && descriptor == nullptr) {
                status = STATUS_INVALID_DEVICE_STATE;
            }
        }
        if (!NT_SUCCESS(status)) {
            // On any failure of Init or GetDescription, the queried reference is dropped and the
            // port stays without children.
            miniport->Release();
            return status;
        }
        PVOID notify = nullptr;
        // IPowerNotify is optional, and its reference, if any, is kept in m_powerNotify.
        if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IPowerNotify, &notify))) {
            notify = nullptr;
        }
        {
            // Miniport, descriptor and device are published together under m_childLock, so
            // EnterChildren sees all of them or none.
            std::lock_guard<std::mutex> guard(m_childLock);
            m_powerNotify = static_cast<IPowerNotify*>(notify);
            m_miniport = miniport;
            m_descriptor = descriptor;
            m_device = DeviceObject;
        }
        PcDeviceNotePort(DeviceObject, this);
        return STATUS_SUCCESS;
    }

    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                               PULONG ResultLength) override
    {
        // After ReleaseChildren the device is null, and both registry and device-property requests
        // that need it fail.
        PDEVICE_OBJECT device = Device();
        if (device == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        return PcGetDeviceProperty(device, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
    }

    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                            ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override
    {
        PDEVICE_OBJECT device = Device();
        // Only a general registry key can be opened without a device.
        if (device == nullptr && RegistryKeyType != GeneralRegistryKey) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, device, nullptr,
                                ObjectAttributes, CreateOptions, Disposition);
    }

    // ---- IPortWaveCyclic ----
    // Requests service: the group runs its sinks from the port's DPC, never inside Notify, whose
    // caller may hold the lock that a sink's position read takes. Notifications of a group that
    // is still waiting for its DPC are one.
    VOID Notify(PSERVICEGROUP ServiceGroup) override
    {
        platform::IrqlCheckAtMost(DISPATCH_LEVEL, "IPortWaveCyclic::Notify");
        if (ServiceGroup == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_notifyLock);
            // A group already waiting is not added again. Example: three Notify calls for one
            // group before the DPC runs give a single RequestService.
            for (PSERVICEGROUP pending : m_notified) {
                if (pending == ServiceGroup) {
                    return;
                }
            }
            // The reference keeps the group alive while it waits for the DPC, which releases it.
            ServiceGroup->AddRef();
            m_notified.push_back(ServiceGroup);
        }
        // Inserting an already queued DPC has no effect; the one run drains every group added
        // before it swaps the list.
        KeInsertQueueDpc(&m_notifyDpc, nullptr, nullptr);
    }

    static VOID NotifyDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<Port*>(context);
        std::vector<PSERVICEGROUP> groups;
        {
            std::lock_guard<std::mutex> guard(self->m_notifyLock);
            // The list is swapped out under the lock and serviced outside it. A sink that calls
            // Notify again lands in the fresh list and queues the DPC anew.
            groups.swap(self->m_notified);
        }
        for (PSERVICEGROUP group : groups) {
            group->RequestService();
            group->Release();
        }
    }

    // ---- IPortClsVersion ----
    DWORD GetVersion() override { return g_version.load(); }

    // ---- IUnregisterSubdevice / IUnregisterPhysicalConnection ----
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        IrqlCheckAtMost(PASSIVE_LEVEL, "IUnregisterSubdevice::UnregisterSubdevice");
        if (DeviceObject == nullptr || Unknown == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Forwards to the device-level unregister for the given device and subdevice.
        return PcDeviceUnregisterSubdevice(DeviceObject, Unknown);
    }

    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                          PUNKNOWN ToUnknown, ULONG ToPin) override
    {
        IrqlCheckAtMost(PASSIVE_LEVEL, "IUnregisterPhysicalConnection::UnregisterPhysicalConnection");
        if (DeviceObject == nullptr || FromUnknown == nullptr || ToUnknown == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return PcDeviceUnregisterConnection(DeviceObject, FromUnknown, FromPin, ToUnknown, ToPin);
    }

    // ---- IPortEvents ----
    VOID AddEventToEventList(PKSEVENT_ENTRY EventEntry) override
    {
        // Only arms an entry EnableEvent already recorded; an entry not in m_events is ignored.
        std::lock_guard<std::mutex> guard(m_eventLock);
        for (auto& e : m_events) {
            if (e.Entry == EventEntry) {
                e.Armed = true;
            }
        }
    }

    VOID GenerateEventList(GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId, BOOLEAN NodeEvent,
                           ULONG NodeId) override
    {
        IrqlCheckAtMost(DISPATCH_LEVEL, "IPortEvents::GenerateEventList");
        std::lock_guard<std::mutex> guard(m_eventLock);
        for (auto& e : m_events) {
            KSEVENT_ENTRY* entry = e.Entry;
            // Only armed entries with the same id fire. A null Set matches any set, and a false
            // PinEvent or NodeEvent leaves that id out of the match.
            if (!e.Armed || entry->EventId != EventId) continue;
            if (Set != nullptr && !IsEqualGUID(*entry->Set, *Set)) continue;
            if (PinEvent && entry->PinId != PinId) continue;
            if (NodeEvent && entry->NodeId != NodeId) continue;
            // Each matching entry gets its count raised and its event object set, under
            // m_eventLock.
            ++entry->SignalCount;
            KeSetEvent(entry->EventData->EventObject.Event, IO_NO_INCREMENT, FALSE);
        }
    }

    // ---- IPcSubdevice ----
    const GUID& PortClass() override { return m_classId; }
    // Read without the lock; it becomes null once ReleaseChildren has taken the children.
    const PCFILTER_DESCRIPTOR* Descriptor() override { return m_descriptor.load(); }
    IMiniport* Miniport() override { return m_miniport.load(); }

    // Counts a holder on success; every success must be paired with LeaveChildren. While holders
    // remain, ReleaseChildren leaves the miniport in m_owed instead of releasing it.
    NTSTATUS EnterChildren(IMiniport** miniport, const PCFILTER_DESCRIPTOR** descriptor) override
    {
        std::lock_guard<std::mutex> guard(m_childLock);
        *miniport = m_miniport.load();
        *descriptor = m_descriptor.load();
        if (*miniport == nullptr || *descriptor == nullptr) {
            *miniport = nullptr;
            *descriptor = nullptr;
            return STATUS_INVALID_DEVICE_STATE;
        }
        ++m_holders;
        return STATUS_SUCCESS;
    }

    VOID LeaveChildren() override { Drop(&m_holders); }

    // The pin is counted before the device admits it. A failed admission undoes the count through
    // PinClosed, which may free owed children.
    NTSTATUS AdmitPin(PDEVICE_OBJECT* device, PcPinPower** power) override
    {
        *device = nullptr;
        *power = nullptr;
        PDEVICE_OBJECT on = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_childLock);
            if (m_miniport.load() == nullptr || m_device == nullptr) {
                return STATUS_INVALID_DEVICE_STATE;
            }
            on = m_device;
            ++m_pins;
        }
        // Called outside m_childLock.
        const NTSTATUS status = PcDeviceAdmitPin(on, device, power);
        if (!NT_SUCCESS(status)) {
            PinClosed();
        }
        return status;
    }

    VOID PinClosed() override { Drop(&m_pins); }

    NTSTATUS PropertyRequest(const void* input, ULONG inputSize, void* value, ULONG* valueSize, PIRP irp) override
    {
        const ULONG capacity = *valueSize;
        *valueSize = 0;
        // The hold pins the miniport and descriptor for the whole request, including the handler
        // call.
        PcChildrenHold hold(this);
        if (!NT_SUCCESS(hold.Status())) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        const PCFILTER_DESCRIPTOR* const descriptor = hold.Descriptor();
        if (input == nullptr || inputSize < sizeof(KSPROPERTY)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSPROPERTY property;
        std::memcpy(&property, input, sizeof property);
        // The verb is the flags without the topology bit, which only selects a node's table.
        const ULONG verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        const PCAUTOMATION_TABLE* table = descriptor->AutomationTable;
        ULONG node = PCFILTER_NODE;
        ULONG header = sizeof(KSPROPERTY);
        // A topology request names a node, and its table replaces the filter's. The instance then
        // starts after a KSNODEPROPERTY instead of a KSPROPERTY.
        if ((property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
            if (inputSize < sizeof(KSNODEPROPERTY)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            std::memcpy(&node, static_cast<const UCHAR*>(input) + offsetof(KSNODEPROPERTY, NodeId), sizeof node);
            if (node >= descriptor->NodeCount) {
                return STATUS_INVALID_PARAMETER;
            }
            table = NodeAt(descriptor, node)->AutomationTable;
            header = sizeof(KSNODEPROPERTY);
        }
        // Requests aimed at the filter try the port's own pin set first, and only STATUS_NOT_FOUND
        // from it falls through to the tables.
        if (node == PCFILTER_NODE) {
            // The pin set (and the pins' processing modes) is the port's own.
            ULONG size = capacity;
            const NTSTATUS status = PcFilterPinProperty(this, descriptor, hold.Miniport(), input, inputSize, value, &size);
            if (status != STATUS_NOT_FOUND) {
                *valueSize = size;
                return status;
            }
        }
        const PCPROPERTY_ITEM* item = FindProperty(table, property.Set, property.Id);
        // A filter request with no item that carries a KSP_PIN is looked up in that pin's table.
        if (item == nullptr && node == PCFILTER_NODE && inputSize >= sizeof(KSP_PIN)) {
            // A filter request that names a pin reaches that pin's table.
            ULONG pin = 0;
            std::memcpy(&pin, static_cast<const UCHAR*>(input) + offsetof(KSP_PIN, PinId), sizeof pin);
            if (pin < descriptor->PinCount) {
                item = FindProperty(PinAt(descriptor, pin)->AutomationTable, property.Set, property.Id);
            }
        }
        if (item == nullptr) {
            return STATUS_NOT_FOUND;
        }
        // The verb is checked only after lookup, so an unknown property gives STATUS_NOT_FOUND
        // rather than STATUS_INVALID_DEVICE_REQUEST.
        if (!IsSingleVerb(verb)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // An item that does not list basic support still gets a default answer from the port; a
        // get or set it does not list is refused.
        if ((item->Flags & verb) == 0) {
            if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
                return DefaultBasicSupport(item, value, capacity, valueSize);
            }
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (item->Handler == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = hold.Miniport();
        request.MinorTarget = nullptr;
        request.Node = node;
        request.PropertyItem = item;
        request.Verb = verb;
        // The instance is whatever follows the header. Example: a 40-byte topology request, after
        // a 32-byte KSNODEPROPERTY, gives the handler 8 instance bytes.
        request.InstanceSize = inputSize - header;
        request.Instance =
            request.InstanceSize != 0 ? const_cast<UCHAR*>(static_cast<const UCHAR*>(input) + header) : nullptr;
        request.ValueSize = capacity;
        // A zero capacity reaches the handler as a null Value, which marks a size query.
        request.Value = capacity != 0 ? value : nullptr;
        request.Irp = irp;
        // The handler's ValueSize returns with every status: a failed basic support or list
        // request tells the caller the size it needs.
        const NTSTATUS status = item->Handler(&request);
        *valueSize = request.ValueSize;
        return status;
    }

    NTSTATUS EnableEvent(const void* input, ULONG inputSize, PKSEVENTDATA data, ULONG dataSize, PIRP irp) override
    {
        PcChildrenHold hold(this);
        if (!NT_SUCCESS(hold.Status())) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        const PCFILTER_DESCRIPTOR* const descriptor = hold.Descriptor();
        if (input == nullptr || inputSize < sizeof(KSEVENT)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSEVENT event;
        std::memcpy(&event, input, sizeof event);
        // The topology bit is stripped before the verb is compared, as for properties.
        const ULONG verb = event.Flags & ~KSEVENT_TYPE_TOPOLOGY;
        const PCAUTOMATION_TABLE* table = descriptor->AutomationTable;
        ULONG node = PCFILTER_NODE;
        if ((event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0) {
            if (inputSize < sizeof(KSE_NODE)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            std::memcpy(&node, static_cast<const UCHAR*>(input) + offsetof(KSE_NODE, NodeId), sizeof node);
            if (node >= descriptor->NodeCount) {
                return STATUS_INVALID_PARAMETER;
            }
            table = NodeAt(descriptor, node)->AutomationTable;
        }
        const PCEVENT_ITEM* item = FindEvent(table, event.Set, event.Id);
        if (item == nullptr) {
            return STATUS_NOT_FOUND;
        }
        // Only enable and basic support are served, and only when the item lists that verb and has
        // a handler.
        if ((verb != KSEVENT_TYPE_ENABLE && verb != KSEVENT_TYPE_BASICSUPPORT) || (item->Flags & verb) == 0 ||
            item->Handler == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PCEVENT_REQUEST request{};
        request.MajorTarget = hold.Miniport();
        request.Node = node;
        request.EventItem = item;
        request.Irp = irp;
        if (verb == KSEVENT_TYPE_BASICSUPPORT) {
            request.Verb = PCEVENT_VERB_SUPPORT;
            return item->Handler(&request);
        }
        if (data == nullptr || dataSize < sizeof(KSEVENTDATA)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // Only event-object notification with a non-null event is accepted, because
        // GenerateEventList signals that event.
        if (data->NotificationType != KSEVENTF_EVENT_OBJECT || data->EventObject.Event == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* entry = static_cast<KSEVENT_ENTRY*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSEVENT_ENTRY),
                                                                        kEventEntryTag));
        if (entry == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The entry is zeroed, so SignalCount starts at 0.
        std::memset(entry, 0, sizeof *entry);
        entry->Object = Identity();
        entry->EventData = data;
        entry->NotificationType = data->NotificationType;
        entry->EventItem = item;
        entry->Set = item->Set;
        entry->EventId = item->Id;
        entry->Flags = event.Flags;
        entry->NodeId = node;
        entry->PinId = KSFILTER_NODE;
        {
            std::lock_guard<std::mutex> guard(m_eventLock);
            // The entry is added unarmed before the handler runs, so the handler's
            // AddEventToEventList finds it and arms it; without that call it never fires.
            m_events.push_back({entry, false});
        }
        request.EventEntry = entry;
        request.Verb = PCEVENT_VERB_ADD;
        const NTSTATUS status = item->Handler(&request);
        if (!NT_SUCCESS(status)) {
            // If ReleaseChildren took the list meanwhile, the entry is no longer listed and is
            // freed with the children.
            RemoveEntry(entry);
        }
        return status;
    }

    NTSTATUS DisableEvent(PKSEVENTDATA data, PIRP irp) override
    {
        // The filter's events go with its children.
        PcChildrenHold hold(this);
        if (!NT_SUCCESS(hold.Status())) {
            // A port without children has no events left, so disable reports STATUS_NOT_FOUND.
            return STATUS_NOT_FOUND;
        }
        KSEVENT_ENTRY* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_eventLock);
            for (auto& e : m_events) {
                // Entries are matched by the caller's KSEVENTDATA pointer.
                if (e.Entry->EventData == data) {
                    entry = e.Entry;
                }
            }
        }
        if (entry == nullptr) {
            return STATUS_NOT_FOUND;
        }
        PCEVENT_REQUEST request{};
        request.MajorTarget = hold.Miniport();
        request.Node = entry->NodeId;
        request.EventItem = static_cast<const PCEVENT_ITEM*>(entry->EventItem);
        request.EventEntry = entry;
        request.Verb = PCEVENT_VERB_REMOVE;
        request.Irp = irp;
        // The entry is removed and the call succeeds whatever the handler returns.
        request.EventItem->Handler(&request);
        RemoveEntry(entry);
        return STATUS_SUCCESS;
    }

    VOID PowerChangeNotify(POWER_STATE state) override
    {
        IPowerNotify* notify = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_childLock);
            if (m_miniport.load() == nullptr) {
                return;
            }
            // Counting as a holder keeps the IPowerNotify reference alive across the call, which
            // is made outside the lock.
            ++m_holders;
            notify = m_powerNotify;
        }
        if (notify != nullptr) {
            notify->PowerChangeNotify(state);
        }
        // LeaveChildren may free children owed by a ReleaseChildren that ran during the call.
        LeaveChildren();
    }

    VOID ReleaseChildren() override
    {
        // The miniport may hold the last reference but one: the port outlives the call.
        AddRef();
        Children gone;
        PDEVICE_OBJECT device = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_childLock);
            // m_released stops any later Init.
            m_released = true;
            device = m_device;
            m_device = nullptr;
            // Once the children are taken, EnterChildren and AdmitPin fail, so no new holder or
            // pin can arrive.
            gone = TakeChildren();
            if (m_holders != 0 || m_pins != 0) {
                // A request is still inside the miniport, or a pin of the filter is open: the last
                // holder or the last close lets it go. Nothing here waits for them: this runs
                // under the function's locks (a jack pull, a power transition), which a request
                // may need, and a client closes its pin when it learns the filter went, which
                // may be never.
                m_owed.Events.insert(m_owed.Events.end(), gone.Events.begin(), gone.Events.end());
                if (gone.Miniport != nullptr) m_owed.Miniport = gone.Miniport;  // once: Init comes once
                if (gone.Notify != nullptr) m_owed.Notify = gone.Notify;
                // The emptied set makes the Free below do nothing; the owed children wait for the
                // last Drop.
                gone = Children{};
            }
        }
        if (device != nullptr) {
            // The device forgets the port outside m_childLock.
            PcDeviceForgetPort(device, this);
        }
        // With no holder and no pin the miniport goes now.
        Free(gone);
        // Balances the AddRef at the top, and may destroy the port.
        Release();
    }

private:
    struct EventRecord {
        KSEVENT_ENTRY* Entry;
        // Set by AddEventToEventList; GenerateEventList skips entries that are not armed.
        bool Armed;
    };

    // What the port holds of its miniport, taken out together.
    struct Children {
        IMiniport* Miniport = nullptr;
        IPowerNotify* Notify = nullptr;
        std::vector<EventRecord> Events;
    };

    PDEVICE_OBJECT Device()
    {
        std::lock_guard<std::mutex> guard(m_childLock);
        return m_device;
    }

    // Under the children's lock: the children out of the port's reach (new requests find none).
    Children TakeChildren()
    {
        Children taken;
        {
            std::lock_guard<std::mutex> guard(m_eventLock);
            taken.Events.swap(m_events);
        }
        // The miniport pointer is nulled atomically, so a lock-free Miniport() read sees either
        // the miniport or null.
        taken.Miniport = m_miniport.exchange(nullptr);
        taken.Notify = m_powerNotify;
        m_powerNotify = nullptr;
        m_descriptor = nullptr;
        return taken;
    }

    // Under the children's lock: the children a ReleaseChildren left to the holders, once the
    // last holder and the last pin are gone.
    void TakeOwedIfLast(Children* gone)
    {
        // Owed children move out only when no holder and no pin remain.
        if (m_holders == 0 && m_pins == 0) {
            *gone = std::move(m_owed);
            m_owed = Children{};
        }
    }

    // A request or a pin is done with the children: the last one out lets go what is owed.
    void Drop(ULONG* count)
    {
        Children gone;
        {
            std::lock_guard<std::mutex> guard(m_childLock);
            // The count is decremented and the owed children are moved out under the lock, but
            // freed after it, so the miniport's release does not run under m_childLock.
            --*count;
            TakeOwedIfLast(&gone);
        }
        Free(gone);
    }

    static void Free(Children& children)
    {
        // Event entries are freed first, then IPowerNotify is released before the miniport.
        for (auto& e : children.Events) {
            ExFreePoolWithTag(e.Entry, kEventEntryTag);
        }
        children.Events.clear();
        if (children.Notify != nullptr) children.Notify->Release();
        if (children.Miniport != nullptr) children.Miniport->Release();
        children.Notify = nullptr;
        children.Miniport = nullptr;
    }

    // An entry still in the list goes; one the children took with them goes with them.
    void RemoveEntry(KSEVENT_ENTRY* entry)
    {
        // Only an entry still in m_events is freed here; one that TakeChildren moved out is freed
        // with the children.
        bool listed = false;
        {
            std::lock_guard<std::mutex> guard(m_eventLock);
            for (auto it = m_events.begin(); it != m_events.end(); ++it) {
                if (it->Entry == entry) {
                    m_events.erase(it);
                    listed = true;
                    break;
                }
            }
        }
        if (listed) {
            ExFreePoolWithTag(entry, kEventEntryTag);
        }
    }

    // A basic-support request for an item that does not handle it: the access flags, as a
    // ULONG or as a KSPROPERTY_DESCRIPTION header, answered by the port.
    static NTSTATUS DefaultBasicSupport(const PCPROPERTY_ITEM* item, void* value, ULONG capacity, ULONG* valueSize)
    {
        const ULONG access = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        // The full description is written when it fits, otherwise a bare ULONG of flags. Example:
        // a capacity of 4 gets the flags with valueSize 4.
        if (capacity >= sizeof(KSPROPERTY_DESCRIPTION) && value != nullptr) {
            KSPROPERTY_DESCRIPTION description{};
            description.AccessFlags = access | KSPROPERTY_TYPE_BASICSUPPORT;
            description.DescriptionSize = sizeof description;
            description.PropTypeSet.Set = KSPROPTYPESETID_General;
            std::memcpy(value, &description, sizeof description);
            *valueSize = sizeof description;
            return STATUS_SUCCESS;
        }
        if (capacity >= sizeof(ULONG) && value != nullptr) {
            const ULONG flags = access | KSPROPERTY_TYPE_BASICSUPPORT;
            std::memcpy(value, &flags, sizeof flags);
            *valueSize = sizeof flags;
            return STATUS_SUCCESS;
        }
        // A zero capacity learns the description's size, while a nonzero capacity below a ULONG
        // gets STATUS_BUFFER_TOO_SMALL.
        if (capacity == 0) {
            *valueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }

    GUID m_classId;
    // Starts at one for the reference returned by PcNewPort.
    std::atomic<ULONG> m_references{1};
    // The children and their holders; read without it only through Descriptor() and Miniport().
    std::mutex m_childLock;
    PDEVICE_OBJECT m_device = nullptr;
    std::atomic<IMiniport*> m_miniport{nullptr};
    IPowerNotify* m_powerNotify = nullptr;
    std::atomic<const PCFILTER_DESCRIPTOR*> m_descriptor{nullptr};
    bool m_released = false;  // ReleaseChildren ran: the port holds no children again
    ULONG m_holders = 0;      // requests inside the children
    ULONG m_pins = 0;         // pins admitted and not yet closed
    Children m_owed;          // let go by ReleaseChildren while held
    std::mutex m_eventLock;
    std::vector<EventRecord> m_events;
    KDPC m_notifyDpc;
    std::mutex m_notifyLock;
    std::vector<PSERVICEGROUP> m_notified;  // one reference each, until the DPC services them
};

}  // namespace

// Changes the version that every port's GetVersion reports from then on.
void PcSetVersion(ULONG version) { g_version = version; }
ULONG PcGetVersion() { return g_version.load(); }
size_t PcLivePortCount() { return g_livePorts.load(); }

}  // namespace platform

// Only topology and wave-cyclic classes are built. The port is constructed in non-paged pool and
// returned with its single initial reference, so no AddRef is needed.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "PcNewPort");
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    const bool topology = IsEqualGUID(ClassId, CLSID_PortTopology);
    if (!topology && !IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        return STATUS_INVALID_PARAMETER;
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(platform::Port), platform::kPortTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* port = new (memory) platform::Port(ClassId);
    *OutPort = topology ? static_cast<IPort*>(static_cast<IPortTopology*>(port))
                        : static_cast<IPort*>(static_cast<IPortWaveCyclic*>(port));
    return STATUS_SUCCESS;
}
