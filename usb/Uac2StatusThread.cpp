// The UAC2 status thread: keeps one 6-byte read on the AudioControl interrupt pipe and, when the
// interface has one, one 512-byte read on its bulk IN pipe, whose data is dropped. Every interrupt
// data message of a class-specific CUR change on the AudioControl interface goes to
// OnStatusChange, until the stop event or the device's end. A failed read is tried again after a
// pause (FunctionThreadRetry.h), during which the other pipe is served; once the interrupt pipe
// takes reads again, the jacks and the controls are read from the device, whose messages of the
// meantime are lost.
#include <cstring>

#include "platform/io/Io.h"
#include "platform/nt/Pool.h"
#include "usb/FunctionThreadGate.h"
#include "usb/FunctionThreadRetry.h"
#include "usb/Uac2Function.h"
#include "usb/UsbAudioDevice.h"

namespace {

constexpr UCHAR INFO_ORIGIN_MASK = 0x03;  // bInfo bits 0 and 1: 0 is class-specific, from an interface
constexpr UCHAR ATTRIBUTE_CUR = 0x01;

// One transfer the thread keeps outstanding: its URB, buffer, IRP and completion event, and the
// timer of its pause after a failure.
struct StatusTransfer {
    PURB Urb = nullptr;
    PUCHAR Buffer = nullptr;
    ULONG Bytes = 0;
    PIRP Irp = nullptr;
    PKEVENT Event = nullptr;
    PKTIMER Timer = nullptr;
    USBD_PIPE_HANDLE Pipe = nullptr;
    bool Sent = false;    // sent at least once: its completion sets the event
    bool Paused = false;  // failed: the timer runs, the transfer is not out
    bool Halted = false;  // the failure halted the endpoint: the try resets the pipe first
    FunctionThreadRetry Retry;

    bool Allocate(ULONG ulBytes)
    {
        Bytes = ulBytes;
        Event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), UAC2_FUNCTION_TAG));
        Timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), UAC2_FUNCTION_TAG));
        Urb = static_cast<PURB>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), UAC2_FUNCTION_TAG));
        Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, ulBytes, UAC2_FUNCTION_TAG));
        if (Event != nullptr) {
            KeInitializeEvent(Event, NotificationEvent, TRUE);
        }
        if (Timer != nullptr) {
            KeInitializeTimer(Timer);
        }
        return Event != nullptr && Timer != nullptr && Urb != nullptr && Buffer != nullptr;
    }

    // What the thread waits on for this transfer: its completion, or the end of its pause.
    PVOID WaitObject() const { return Paused ? static_cast<PVOID>(Timer) : static_cast<PVOID>(Event); }

    // Builds the read into the IRP's next stack location and sends it, through the device's gate
    // (outside D0 it waits, see SendFromFunctionThread). The event is set by the completion,
    // whatever the outcome: a read that failed at once is met there, as one that failed later.
    // The gate's status: STATUS_SUCCESS once sent.
    NTSTATUS Submit(IUsbDevice* pUsb, PKEVENT pStop)
    {
        return SendFromFunctionThread(pUsb, pStop, [&] {
            Send(pUsb);
            return STATUS_SUCCESS;
        });
    }

    VOID Send(IUsbDevice* pUsb)
    {
        std::memset(Urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        std::memset(Buffer, 0, Bytes);
        Urb->UrbHeader.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        auto& transfer = Urb->UrbBulkOrInterruptTransfer;
        transfer.PipeHandle = Pipe;
        transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        transfer.TransferBuffer = Buffer;
        transfer.TransferBufferLength = Bytes;

        IoSetNextIrpStackLocation(Irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = Urb;
        IoSetCompletionRoutine(Irp, UsbAudioDevice::SyncIrpCompletion, Event, TRUE, TRUE, TRUE);
        KeClearEvent(Event);
        Sent = true;
        pUsb->CallLowerDriver(Irp);
    }

    // The transfer came back failed. FALSE when the failure ends the thread (FunctionThreadRetry.h);
    // otherwise its pause starts.
    bool Failed(IUsbDevice* pUsb, PKEVENT pStop)
    {
        if (FunctionThreadFailureEnds(pUsb, pStop, Irp->IoStatus.Status)) {
            return false;
        }
        Halted = USBD_HALTED(Urb->UrbHeader.Status);
        KeSetTimer(Timer, Retry.NextPause(), nullptr);
        Paused = true;
        return true;
    }

    // The pause is over: the pipe reset when the endpoint halted, and the transfer again.
    NTSTATUS TryAgain(UsbAudioFunction* pFunction, PKEVENT pStop)
    {
        Paused = false;
        return Resubmit(pFunction, pStop, [&](IUsbDevice* pFresh) {
            if (Halted) {
                SubmitPipeRequest(pFresh, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe);
            }
        });
    }

    // Runs `handle` (what the completed transfer brought, or the pipe's reset before a try) and
    // resubmits the transfer, passing the device's gate together, through a freshly obtained
    // IUsbDevice, released again. The gate's status.
    template <typename Handle>
    NTSTATUS Resubmit(UsbAudioFunction* pFunction, PKEVENT pStop, Handle handle)
    {
        PVOID pRaw = nullptr;
        NTSTATUS status = pFunction->QueryInterface(IID_IUsbDevice, &pRaw);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto* pFresh = static_cast<IUsbDevice*>(pRaw);
        status = SendFromFunctionThread(pFresh, pStop, [&] {
            handle(pFresh);
            IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
            Send(pFresh);
            return STATUS_SUCCESS;
        });
        pFresh->Release();
        return status;
    }

    // Cancels a transfer still pending and waits for its completion.
    void Drain()
    {
        PAGED_CODE();
        if (!Sent) {
            return;
        }
        if (KeReadStateEvent(Event) == 0) {
            IoCancelIrp(Irp);
        }
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, nullptr);
    }

    void Free(IUsbDevice* pUsb)
    {
        if (Timer != nullptr) {
            KeCancelTimer(Timer);
            ExFreePoolWithTag(Timer, UAC2_FUNCTION_TAG);
        }
        if (Irp != nullptr) {
            pUsb->FreeIrp(Irp);
        }
        if (Buffer != nullptr) {
            ExFreePoolWithTag(Buffer, UAC2_FUNCTION_TAG);
        }
        if (Urb != nullptr) {
            ExFreePoolWithTag(Urb, UAC2_FUNCTION_TAG);
        }
        if (Event != nullptr) {
            ExFreePoolWithTag(Event, UAC2_FUNCTION_TAG);
        }
    }
};

}  // namespace

VOID Uac2Function::StatusThread(PVOID pContext)
{
    PAGED_CODE();
    auto* pFunction = static_cast<Uac2Function*>(pContext);
    const PUSBD_INTERFACE_INFORMATION pInterface = pFunction->m_pInterruptInterface;
    const UCHAR bulkIndex = pFunction->BulkPipeIndex();
    StatusTransfer interrupt;
    StatusTransfer bulk;
    interrupt.Pipe = pInterface->Pipes[pFunction->InterruptPipeIndex()].PipeHandle;
    const bool bHasBulk = bulkIndex != NO_INTERRUPT_PIPE;
    if (bHasBulk) {
        bulk.Pipe = pInterface->Pipes[bulkIndex].PipeHandle;
    }

    IUsbDevice* pUsb = nullptr;
    PKEVENT pStop = &pFunction->m_StatusThreadStopEvent;
    bool bReady = interrupt.Allocate(UAC2_STATUS_MESSAGE_BYTES) && (!bHasBulk || bulk.Allocate(UAC2_STATUS_BULK_BYTES));
    if (bReady) {
        PVOID pRaw = nullptr;
        bReady = NT_SUCCESS(pFunction->QueryInterface(IID_IUsbDevice, &pRaw));
        pUsb = static_cast<IUsbDevice*>(pRaw);
    }
    if (bReady && bHasBulk) {
        bulk.Irp = pUsb->AllocateIrp();
        bReady = bulk.Irp != nullptr && NT_SUCCESS(bulk.Submit(pUsb, pStop));
    }
    if (bReady) {
        interrupt.Irp = pUsb->AllocateIrp();
        bReady = interrupt.Irp != nullptr && NT_SUCCESS(interrupt.Submit(pUsb, pStop));
    }
    // A read owed once the interrupt pipe takes transfers again after a failure, by then.
    bool bReadOwed = false;
    LARGE_INTEGER readAt = {};
    while (bReady) {
        PVOID objects[3] = {interrupt.WaitObject(), &pFunction->m_StatusThreadStopEvent, bulk.WaitObject()};
        const NTSTATUS wait = KeWaitForMultipleObjects(bHasBulk ? 3 : 2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, bReadOwed ? &readAt : nullptr, nullptr);
        if (wait == STATUS_TIMEOUT) {
            // The try is still out: the pipe works again. What changed while it did not is read.
            bReadOwed = false;
            if (!NT_SUCCESS(pFunction->StatusRefreshPass(pUsb, pStop))) {
                break;
            }
        } else if (wait == STATUS_WAIT_0) {
            if (interrupt.Paused) {
                if (!NT_SUCCESS(interrupt.TryAgain(pFunction, pStop))) {
                    break;
                }
                bReadOwed = true;
                readAt = interrupt.Retry.TrustedAt();
                continue;
            }
            if (!NT_SUCCESS(interrupt.Irp->IoStatus.Status)) {
                bReadOwed = false;
                if (!interrupt.Failed(pUsb, pStop)) {
                    break;
                }
                continue;
            }
            interrupt.Retry.Succeeded();
            // Only a whole message, class-specific from an interface, a CUR change on the
            // AudioControl interface, names a control.
            const PUCHAR m = interrupt.Buffer;
            const bool bControl =
                interrupt.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength >= UAC2_STATUS_MESSAGE_BYTES &&
                (m[0] & INFO_ORIGIN_MASK) == 0 && m[1] == ATTRIBUTE_CUR && m[4] == pFunction->AudioControlInterfaceNumber();
            const UCHAR entity = m[5];
            const UCHAR selector = m[3];
            const UCHAR channel = m[2];
            if (!NT_SUCCESS(interrupt.Resubmit(pFunction, pStop, [&](IUsbDevice*) {
                    if (bControl) {
                        pFunction->OnStatusChange(entity, selector, channel);
                    }
                }))) {
                break;
            }
            // A message after a failure says at once that the pipe works again.
            if (bReadOwed) {
                bReadOwed = false;
                if (!NT_SUCCESS(pFunction->StatusRefreshPass(pUsb, pStop))) {
                    break;
                }
            }
        } else if (wait == STATUS_WAIT_0 + 2) {
            // The bulk data is dropped; the pipe is read again after a failure as the other one.
            bool bGoOn = true;
            if (bulk.Paused) {
                bGoOn = NT_SUCCESS(bulk.TryAgain(pFunction, pStop));
            } else if (!NT_SUCCESS(bulk.Irp->IoStatus.Status)) {
                bGoOn = bulk.Failed(pUsb, pStop);
            } else {
                bulk.Retry.Succeeded();
                bGoOn = NT_SUCCESS(bulk.Resubmit(pFunction, pStop, [](IUsbDevice*) {}));
            }
            if (!bGoOn) {
                break;
            }
        } else {
            break;
        }
    }
    interrupt.Drain();
    bulk.Drain();
    // IRPs exist only where the device interface was obtained.
    interrupt.Free(pUsb);
    bulk.Free(pUsb);
    // The exit event is the last touch of the function. The device reference goes after it: it
    // keeps the function alive until here, and when it is the last one the function ends on this
    // thread (its Stop then waits for nothing).
    KeSetEvent(&pFunction->m_StatusThreadExitEvent, IO_NO_INCREMENT, FALSE);
    if (pUsb != nullptr) {
        pUsb->Release();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
