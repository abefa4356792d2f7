/*
 * Silences an endpoint's stream in software as a processing node: SetValue keeps the one mute byte
 * unless the device's gate refuses, and Process zeroes each chunk while that byte is nonzero.
 */
#include "topology/SoftwareMuteNode.h"

#include <cstring>

#include "adapter/ControlChange.h"
#include "platform/nt/Irql.h"
#include "primitives/Primitives.h"
#include "topology/EntityCommon.h"

NTSTATUS SoftwareMuteNode::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    NTSTATUS status = OnOffEntity::NonDelegatingQueryInterface(iid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IProcessingNode)) {
        return ReturnInterface(static_cast<IProcessingNode*>(this), ppvObject);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS SoftwareMuteNode::Init(ULONG ulSourceId, ULONG ulChannelCount)
{
    // Only one channel is supported; any other count fails as a lack of resources.
    if (ulChannelCount != 1) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return InitValues(ulSourceId, 1, NonPagedPoolNx, SOFTWARE_MUTE_TAG);
}

NTSTATUS SoftwareMuteNode::SetValue(ULONG ulChannel, UCHAR value)
{
    PAGED_CODE();
    if (ulChannel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    ControlChange change(m_pOwner);
    const NTSTATUS status = change.KeepWithoutRequest();
    return NT_SUCCESS(status) ? OnOffEntity::SetValue(ulChannel, value) : status;
}

NTSTATUS SoftwareMuteNode::Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    // A zero byte, or no values at all, leaves the chunk untouched.
    if (m_ulChannelCount == 0 || LoadRelaxed(&m_pValues[0]) == 0) {
        return STATUS_SUCCESS;
    }
    const WAVEFORMATEX& format = pFormat->Format;
    // PCM, plain or as an extensible subtype with tag 1, arrives as per-channel float buffers,
    // each zeroed for ulFrames; any other format is cleared as one interleaved block of
    // nBlockAlign × ulFrames bytes.
    const bool pcm = format.wFormatTag == WAVE_FORMAT_PCM ||
                     (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && (pFormat->SubFormat.Data1 & 0xFFFF) == 1);
    if (pcm) {
        auto** ppChannels = static_cast<float**>(pData);
        for (USHORT c = 0; c < format.nChannels; ++c) {
            ZeroFloat(ppChannels[c], static_cast<int32_t>(ulFrames));
        }
    } else {
        std::memset(pData, 0, static_cast<SIZE_T>(format.nBlockAlign) * ulFrames);
    }
    return STATUS_SUCCESS;
}
