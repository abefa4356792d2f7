// The UAC2 AudioStreaming parser: one endpoint per streaming interface, tied to the clock entity
// of its terminal and linked to the entities on its path, with formats per alternate setting at
// every rate of that clock; then the links of the multi-output terminals. Every descriptor is
// checked by the descriptor table before anything reads it.
#include <cstring>

#include "platform/nt/Debug.h"
#include "platform/nt/Pool.h"
#include "stream/UsbStreamEndpoint.h"
#include "topology/Uac2Terminals.h"
#include "usb/FormatTables.h"
#include "usb/UacDescriptors.h"
#include "stream/Uac2EndpointFactory.h"
#include "usb/Uac2Function.h"
#include "usb/Uac2Parse.h"

namespace {

// bmFormats of FORMAT_TYPE_I: PCM, and the two bits of the vendor raw-data format.
constexpr ULONG FORMATS_PCM = 0x00000001;
constexpr ULONG FORMATS_RAW_DATA = 0x80008000;
// bmFormats of FORMAT_TYPE_III: IEC 61937 AC-3 and WMA.
constexpr ULONG FORMATS_IEC61937_AC3 = 0x00000001;
// The two IEC 61937 bits are tested one after the other, so a FORMAT_TYPE_III with both set adds
// two records per rate.
constexpr ULONG FORMATS_IEC61937_WMA = 0x00001000;
// Upper bound of a subslot in BuildTemplate; at 4 bytes the resolution may reach 32 bits.
constexpr ULONG MAX_SUBSLOT_BYTES = 4;

// Reads four bytes low byte first with no alignment demand; bytes 01 00 00 80 give 0x80000001.
ULONG Le32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

// What the latest AS_GENERAL says about the FORMAT_TYPE descriptors after it.
struct StreamGeneral {
    UCHAR FormatType = 0;
    ULONG Formats = 0;
    // Never zero once used: the parser refuses an AS_GENERAL with no channel, so BuildTemplate
    // never builds an empty block.
    UCHAR Channels = 0;
    // Copied unchanged into the record's dwChannelMask.
    ULONG ChannelConfig = 0;
};

// The endpoint of an AS_GENERAL's terminal link, clocked by the terminal's clock, registered and
// bound.
NTSTATUS CreateEndpoint(Uac2Function* pFunction, UCHAR bInterfaceNumber, UCHAR bTerminalLink,
                        UsbStreamEndpoint** ppEndpoint, PULONG pulClockEntityId)
{
    PAGED_CODE();
    *ppEndpoint = nullptr;
    UsbAudioUnit* pUnit = nullptr;
    // The AS_GENERAL's terminal link must name a unit the function already parsed from the
    // AudioControl interface.
    NTSTATUS status = pFunction->FindUnit(bTerminalLink, &pUnit);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "UAC2: interface %u links terminal %u, which is no unit\n",
                   bInterfaceNumber, bTerminalLink);
        return status;
    }
    const LONG type = pUnit->GetType();
    // An interface linked to an output terminal becomes a capture endpoint and one linked to an
    // input terminal a render endpoint; any other unit type fails the interface.
    if (type != USB_AUDIO_AC_INPUT_TERMINAL && type != USB_AUDIO_AC_OUTPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN bCapture = type == USB_AUDIO_AC_OUTPUT_TERMINAL ? TRUE : FALSE;
    ULONG ulTerminal = 0;
    // The terminal's entity id clocks nothing itself; it is what the endpoint is created for and
    // what BindEndpointEntities links from.
    status = pUnit->GetFirstEntityId(&ulTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID pRaw = nullptr;
    // The clock comes from the terminal through IClockSourceLink, whose reference is dropped as
    // soon as the id is read.
    status = pUnit->QueryInterface(IID_IClockSourceLink, &pRaw);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* pLink = static_cast<IClockSourceLink*>(pRaw);
    ULONG ulClockId = 0;
    status = pLink->GetClockSourceId(&ulClockId);
    pLink->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UsbAudioUnit* pClock = nullptr;
    status = pFunction->FindUnit(ulClockId, &pClock);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "UAC2: terminal %u names clock %lu, which is no unit\n",
                   bTerminalLink, ulClockId);
        return status;
    }
    // Only a clock source is accepted; a terminal naming any other unit type fails the interface.
    if (pClock->GetType() != USB_AUDIO2_AC_CLOCK_SOURCE) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "UAC2: terminal %u names unit %lu as its clock\n",
                   bTerminalLink, ulClockId);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulClockEntity = ulClockId;
    // The clock unit's first entity id is preferred; when it has none, the unit id stands in, so
    // clock unit 5 without entities gives 5. The reassignment covers a failed call that wrote the
    // out value.
    if (!NT_SUCCESS(pClock->GetFirstEntityId(&ulClockEntity))) {
        ulClockEntity = ulClockId;
    }
    UsbStreamEndpoint* pEndpoint = nullptr;
    // Any failure of the factory is reported as a lack of resources.
    if (!NT_SUCCESS(NewUac2Endpoint(bCapture, bInterfaceNumber, ulTerminal, ulClockEntity, &pEndpoint))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    StreamEngine* pEngine = pEndpoint;
    // This reference keeps the endpoint alive across Init, AddEndpoint and binding; it is dropped
    // after them whatever their outcome.
    pEngine->AddRef();
    IAudioHal* pHal = pFunction;
    status = pEndpoint->Init(bCapture, pHal);
    if (NT_SUCCESS(status)) {
        status = pFunction->AddEndpoint(pEngine);
    }
    if (NT_SUCCESS(status)) {
        status = pFunction->BindEndpointEntities(pEngine, ulTerminal);
    }
    // On success the function's endpoint list holds it; on failure a list that took it still does.
    pEngine->Release();
    // The outputs are written only on success; on failure *ppEndpoint stays null and the clock id
    // is untouched.
    if (NT_SUCCESS(status)) {
        *ppEndpoint = pEndpoint;
        *pulClockEntityId = ulClockEntity;
    }
    return status;
}

// The record of a FORMAT_TYPE descriptor under its AS_GENERAL, all but the rate and subformat;
// a subslot or resolution the stream cannot carry is STATUS_INVALID_PARAMETER.
NTSTATUS BuildTemplate(const StreamGeneral& general, const UCHAR* pFormatType, WaveFormatRecord* pRecord)
{
    // Offsets 4 and 5 of a UAC2 FORMAT_TYPE descriptor hold the subslot size in bytes and the bit
    // resolution.
    const ULONG subslot = pFormatType[4];
    const ULONG resolution = pFormatType[5];
    // Subslot 3 with 24 bits passes; subslot 2 with 24 bits fails, since 24 exceeds 16.
    if (subslot == 0 || subslot > MAX_SUBSLOT_BYTES || resolution == 0 || resolution > 8 * subslot) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "UAC2: FORMAT_TYPE with %lu-byte subslots of %lu bits\n",
                   subslot, resolution);
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(pRecord, 0, sizeof(*pRecord));
    pRecord->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pRecord->Format.nChannels = general.Channels;
    // Two channels in 3-byte subslots give a block of 6 bytes and a 24-bit container.
    pRecord->Format.nBlockAlign = static_cast<WORD>(general.Channels * subslot);
    pRecord->Format.wBitsPerSample = static_cast<WORD>(8 * subslot);
    pRecord->Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
    pRecord->Samples.wValidBitsPerSample = static_cast<WORD>(resolution);
    pRecord->dwChannelMask = general.ChannelConfig;
    // PCM is only a default: AddClockFormats sets the subformat of every record it adds.
    pRecord->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return STATUS_SUCCESS;
}

bool IsStreamingInterface(const UCHAR* p)
{
    // The caller checks the byte count against UAC_INTERFACE_MIN_LENGTH first, so the reads of
    // offsets 5 and 6 stay inside the buffer.
    return p[0] >= UAC_INTERFACE_MIN_LENGTH && p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[5] == USB_DEVICE_CLASS_AUDIO &&
           p[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
}

}  // namespace

NTSTATUS Uac2Function::AddClockFormats(UsbStreamEndpoint* pEndpoint, ULONG ulClockEntityId, UCHAR bFormatType,
                                       ULONG bmFormats, UCHAR bAlternateSetting, const WaveFormatRecord* pTemplate)
{
    PAGED_CODE();
    TopologyNode* pEntity = nullptr;
    // The clock entity is the one CreateEndpoint returned for this interface's terminal.
    NTSTATUS status = FindEntity(ulClockEntityId, &pEntity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID pRaw = nullptr;
    status = pEntity->QueryInterface(IID_IClockControl, &pRaw);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* pClock = static_cast<IClockControl*>(pRaw);
    ULONG ulRates = 0;
    status = pClock->GetRateCount(&ulRates);
    // A clock reporting no rate returns success with no format added for this alternate setting.
    if (!NT_SUCCESS(status) || ulRates == 0) {
        pClock->Release();
        return status;
    }
    auto* pRates = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, ulRates * sizeof(ULONG), UAC2_FUNCTION_TAG));
    if (pRates == nullptr) {
        pClock->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // GetRates may report fewer rates than counted; the loop uses the count it returns, and a
    // failure skips the loop and is returned.
    status = pClock->GetRates(&ulRates, pRates);
    // A rate whose packets the endpoint's wMaxPacketSize cannot carry is left out of the list.
    auto add = [&](const WaveFormatRecord* pRecord) {
        const NTSTATUS result = pEndpoint->AddFormat(pRecord, bAlternateSetting);
        // STATUS_INVALID_PARAMETER from AddFormat becomes success, so a rate that does not fit
        // skips on to the next; any other failure ends the loop.
        return result == STATUS_INVALID_PARAMETER ? STATUS_SUCCESS : result;
    };
    // The loop stops at the first failed add.
    for (ULONG i = 0; NT_SUCCESS(status) && i < ulRates; ++i) {
        WaveFormatRecord record = *pTemplate;
        record.Format.nSamplesPerSec = pRates[i];
        // At 48000 Hz with a 6-byte block this is 288000 bytes per second.
        record.Format.nAvgBytesPerSec = pRates[i] * record.Format.nBlockAlign;
        // PCM is tested first, so a bmFormats with both the PCM and raw-data bits yields PCM
        // records only.
        if (bFormatType == USB_AUDIO_FORMAT_TYPE_I && (bmFormats & FORMATS_PCM) != 0) {
            record.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            status = add(&record);
        } else if (bFormatType == USB_AUDIO_FORMAT_TYPE_I && (bmFormats & FORMATS_RAW_DATA) != 0) {
            // Whether the interface carries raw data at this rate is the device's to say, at the
            // rate set; a rate it refuses is left out. The clock stays at the last rate set.
            if (NT_SUCCESS(pClock->SetRate(pRates[i])) && pEndpoint->IsAlternateSettingValid(bAlternateSetting)) {
                // A rate the clock refuses, or one after which the alternate setting is not valid,
                // is skipped with the status unchanged.
                record.SubFormat = VendorRawSubformat;
                status = add(&record);
            }
        } else if (bFormatType == USB_AUDIO_FORMAT_TYPE_III) {
            // Type III records keep the template's sizes; only the subformat differs between AC-3
            // and WMA.
            if ((bmFormats & FORMATS_IEC61937_AC3) != 0) {
                record.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
                status = add(&record);
            }
            if (NT_SUCCESS(status) && (bmFormats & FORMATS_IEC61937_WMA) != 0) {
                record.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
                status = add(&record);
            }
        }
    }
    // The rate buffer and the clock reference are released on every path after the allocation.
    ExFreePoolWithTag(pRates, UAC2_FUNCTION_TAG);
    pClock->Release();
    return status;
}

VOID Uac2Function::SetMixersAsTerminals(StreamEngine* pEndpoint)
{
    PAGED_CODE();
    // Entities that cannot be fetched, are null or are not mixers are skipped, as are mixers that
    // do not answer IEntityMixer.
    const ULONG count = pEndpoint->GetEntityCount();
    for (ULONG i = 0; i < count; ++i) {
        TopologyNode* pEntity = nullptr;
        if (!NT_SUCCESS(pEndpoint->GetEntity(i, &pEntity)) || pEntity == nullptr ||
            pEntity->GetType() != ENTITY_MIXER) {
            continue;
        }
        PVOID pRaw = nullptr;
        if (NT_SUCCESS(pEntity->QueryInterface(IID_IEntityMixer, &pRaw))) {
            auto* pMixer = static_cast<IEntityMixer*>(pRaw);
            pMixer->SetTerminalMode(TRUE);
            pMixer->Release();
        }
    }
}

NTSTATUS Uac2Function::CompleteEndpointPath(StreamEngine* pEndpoint)
{
    PAGED_CODE();
    if (pEndpoint == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A capture endpoint with exactly two linked entities keeps its mixers; any other capture
    // endpoint converts them first, and the base completion then runs for every endpoint.
    if (pEndpoint->IsCapture() && pEndpoint->GetEntityCount() != 2) {
        SetMixersAsTerminals(pEndpoint);
    }
    return UsbAudioFunction::CompleteEndpointPath(pEndpoint);
}

NTSTATUS ParseAudioStreamingUac2(Uac2Function* pFunction, PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                 PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytes)
{
    PAGED_CODE();
    auto* pFirst = reinterpret_cast<PUCHAR>(pInterface);
    if (pFunction == nullptr || pConfiguration == nullptr || pInterface == nullptr ||
        ulBytes < UAC_INTERFACE_MIN_LENGTH || !IsStreamingInterface(pFirst) || pFirst[7] != USB_AUDIO_PROTOCOL_UAC2) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every later interface found by the search must lie between the first descriptor and this
    // end.
    const PUCHAR pEnd = pFirst + ulBytes;
    PUCHAR pCurrent = pFirst;
    // One pass per streaming interface number; a pass covers all of its alternate settings.
    while (pCurrent != nullptr) {
        // The walk of each interface starts at its own descriptor, which sets the alternate setting.
        UacDescriptorWalk walk(UAC2_SET_AUDIO_STREAMING, pCurrent, static_cast<ULONG>(pEnd - pCurrent));
        const UCHAR* pHead = nullptr;
        NTSTATUS status = walk.Current(&pHead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The number is fixed for the pass; the alternate setting changes with each following
        // interface descriptor of the same number.
        const UCHAR bInterfaceNumber = pHead[2];
        UCHAR bAlternateSetting = pHead[3];
        StreamGeneral general;
        UsbStreamEndpoint* pEndpoint = nullptr;
        ULONG ulClockEntity = 0;
        while (!walk.AtEnd()) {
            const UCHAR* d = nullptr;
            status = walk.Current(&d);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            const UCHAR type = d[1];
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // An interface descriptor of another number ends this interface's pass.
                if (d[2] != bInterfaceNumber) {
                    break;
                }
                bAlternateSetting = d[3];
            } else if (type == USB_AUDIO_CS_INTERFACE && d[2] == USB_AUDIO_AS_GENERAL) {
                // Only the first AS_GENERAL creates the endpoint; those of later alternate
                // settings refresh only what the following FORMAT_TYPE reads.
                if (pEndpoint == nullptr) {
                    status = CreateEndpoint(pFunction, bInterfaceNumber, d[3], &pEndpoint, &ulClockEntity);
                    if (!NT_SUCCESS(status)) {
                        return status;
                    }
                }
                // UAC2 AS_GENERAL layout: format type at 5, bmFormats at 6 to 9, channel count at
                // 10, channel configuration at 11 to 14.
                general.FormatType = d[5];
                general.Formats = Le32(d + 6);
                general.Channels = d[10];
                general.ChannelConfig = Le32(d + 11);
                if (general.Channels == 0) {
                    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "UAC2: interface %u streams no channel\n",
                               bInterfaceNumber);
                    return STATUS_INVALID_PARAMETER;
                }
            } else if (type == USB_AUDIO_CS_INTERFACE && d[2] == USB_AUDIO_AS_FORMAT_TYPE) {
                if (pEndpoint == nullptr ||
                    (general.FormatType != USB_AUDIO_FORMAT_TYPE_I && general.FormatType != USB_AUDIO_FORMAT_TYPE_III)) {
                    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL,
                               "UAC2: interface %u has a FORMAT_TYPE without an AS_GENERAL of type I or III\n",
                               bInterfaceNumber);
                    return STATUS_INVALID_PARAMETER;
                }
                WaveFormatRecord record;
                status = BuildTemplate(general, d, &record);
                if (NT_SUCCESS(status)) {
                    // Each FORMAT_TYPE adds its formats under the alternate setting current at
                    // that point.
                    status = pFunction->AddClockFormats(pEndpoint, ulClockEntity, general.FormatType, general.Formats,
                                                        bAlternateSetting, &record);
                }
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != USB_AUDIO_CS_ENDPOINT && type != USB_AUDIO_CS_INTERFACE) {
                break;
            }
            walk.Advance();
        }
        // The path is completed and the buffers allocated once per interface, after all of its
        // alternate settings were read.
        if (pEndpoint != nullptr) {
            status = pFunction->CompleteEndpointPath(pEndpoint);
            if (NT_SUCCESS(status)) {
                status = pEndpoint->AllocateProcessingBuffers();
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        // The walk stopped at or before the next interface; it is searched from there.
        pCurrent = walk.AtEnd() ? nullptr
                                : reinterpret_cast<PUCHAR>(USBD_ParseConfigurationDescriptorEx(
                                      pConfiguration, const_cast<PUCHAR>(walk.Cursor()), -1, -1, USB_DEVICE_CLASS_AUDIO,
                                      USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1));
        // A search result outside the given range ends the outer loop.
        if (pCurrent != nullptr && (pCurrent < pFirst || pCurrent >= pEnd)) {
            pCurrent = nullptr;
        }
    }
    // Runs once after every interface was walked, even when none created an endpoint.
    pFunction->LinkMultiOutputTerminals();
    return STATUS_SUCCESS;
}
