#include "adapter/ControlChange.h"

#include "platform/nt/Irql.h"

ControlChange::ControlChange(IUnknown* pOwner) : m_pUsb(nullptr), m_Entry{}, m_Status(STATUS_SUCCESS)
{
    PAGED_CODE();
    PVOID pRaw = nullptr;
    if (pOwner == nullptr || !NT_SUCCESS(pOwner->QueryInterface(IID_IUsbDevice, &pRaw))) {
        return;
    }
    m_pUsb = static_cast<IUsbDevice*>(pRaw);
    const NTSTATUS status = m_pUsb->EnterBusGate(BUS_GATE_KEEP, &m_Entry);
    // Admitted, or kept outside D0: the request decides what it sends. Else the device ended.
    if (!NT_SUCCESS(status) && status != STATUS_POWER_STATE_INVALID) {
        m_Status = status;
    }
}

ControlChange::~ControlChange()
{
    if (m_pUsb != nullptr) {
        m_pUsb->LeaveBusGate(&m_Entry);
        m_pUsb->Release();
    }
}

void ControlChange::BeforeEntityLock()
{
    PAGED_CODE();
}
