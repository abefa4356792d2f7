/*
 * Feature-unit variants and processing-node entities for one device family: the units convert
 * between the device's wire values and the levels KS sees, and some entities change the audio
 * stream in software instead of on the device. Volume values pass either through VolumeRemapTable
 * or through a fixed multiply and divide pair, and each SetValue applies the reverse conversion of
 * its GetValue. GetRange asks the device for MAX, MIN and RES but reports a fixed resolution. Each
 * unit's Init runs inside InitFromDescriptorSequence and builds a required mute entity and, when
 * the descriptor has a volume control, a volume entity through InitMuteAndVolume. The S/PDIF
 * volume entity caches per-channel linear gains for its Process, while chip register writes drive
 * an LED and the direct-channel unit ORs a mute override into every mute it sends.
 */
#include "topology/V3FeatureUnits.h"

#include <cstring>
#include <type_traits>

#include "adapter/SettingsStore.h"
#include "primitives/Primitives.h"
#include "topology/EntityCommon.h"
#include "topology/Uac1UnitRequest.h"
#include "topology/UsbEntityCommon.h"

namespace {

// Silence is never converted: SILENCE and DEVICE_SILENCE are swapped for each other directly in
// both directions, so neither goes through the table or the scaling.
constexpr LONG SILENCE = static_cast<LONG>(0x80000000);
constexpr SHORT DEVICE_SILENCE = -32768;
// Fixed resolutions that GetRange reports instead of the device's GET_RES answer: REMAP_STEP for
// the table unit, COARSE_STEP for the coarse and fine units.
constexpr LONG COARSE_STEP = 0x18000;  // 1.5 dB
constexpr LONG REMAP_STEP = 0x4000;    // 0.25 dB

// True for bass, mid and treble, the selectors that use one signed byte on the wire.
bool IsToneSelector(ULONG selector) { return selector >= UAC1_FU_BASS && selector <= UAC1_FU_TREBLE; }

// Little-endian signed 16 bits, e.g. {0x9C, 0xFF} gives -100.
SHORT Le16s(const UCHAR* p) { return static_cast<SHORT>(p[0] | (p[1] << 8)); }

// Device value to the 1/256 dB scale KS sees, in 32 bits: 3 dB per device dB above 0, the given
// fraction below (computed wide, so that no range end wraps).
LONG ScaleUp(LONG v, LONG belowDivisor) { return v >= 0 ? 3 * v : (3 * v) / belowDivisor; }

}  // namespace

// Rows of {device value, level}. Both columns fall row by row, which both searches rely on, and
// the last two rows share the level -9728.
const VolumeRemapRow VolumeRemapTable[VOLUME_REMAP_ROWS] = {
    {0, 0},          {-62, -256},     {-128, -512},    {-192, -768},    {-263, -1024},   {-331, -1280},
    {-402, -1536},   {-477, -1792},   {-556, -2048},   {-638, -2304},   {-717, -2560},   {-804, -2816},
    {-894, -3072},   {-989, -3328},   {-1088, -3584},  {-1188, -3840},  {-1298, -4096},  {-1411, -4352},
    {-1529, -4608},  {-1657, -4864},  {-1785, -5120},  {-1920, -5376},  {-2082, -5632},  {-2240, -5888},
    {-2420, -6144},  {-2612, -6400},  {-2816, -6656},  {-3072, -6912},  {-3303, -7168},  {-3584, -7424},
    {-3917, -7680},  {-4301, -7936},  {-4788, -8192},  {-5402, -8448},  {-6221, -8704},  {-7578, -8960},
    {-8500, -9216},  {-8832, -9728},  {-32768, -9728},
};

LONG V3DeviceToLevel(LONG device)
{
    // Finds the first row below `device` and returns the level of the row above it. A value
    // between two rows takes the upper row's level: -100 lies between -62 and -128 and gives -256,
    // -62 itself also gives -256, and -61 up to any positive value gives 0.
    for (ULONG i = 1; i < VOLUME_REMAP_ROWS; ++i) {
        if (device > VolumeRemapTable[i].Device) {
            return VolumeRemapTable[i - 1].Level;
        }
    }
    // Only a value at or below the last row's -32768 gets here, and it is returned unchanged.
    return device;
}

LONG V3LevelToDevice(LONG level)
{
    // An exact match takes its own row's device value. A level between two rows takes the device
    // value of the row above, e.g. -300 (between -256 and -512) gives -62. A level held by two
    // rows matches the first, so -9728 gives -8832.
    for (ULONG i = 0; i < VOLUME_REMAP_ROWS; ++i) {
        if (level > VolumeRemapTable[i].Level) {
            // Above 0 dB there is no row before the first: the first row's value.
            return VolumeRemapTable[i == 0 ? 0 : i - 1].Device;
        }
        if (level == VolumeRemapTable[i].Level) {
            return VolumeRemapTable[i].Device;
        }
    }
    // A level below -9728 matches no row and is returned unchanged as the device value.
    return level;
}

// ---- node entities ----

bool V3IsPcm(const WaveFormatRecord* pFormat)
{
    // The extensible case compares the low 16 bits of SubFormat's first field with the PCM tag.
    const WAVEFORMATEX& format = pFormat->Format;
    return format.wFormatTag == WAVE_FORMAT_PCM ||
           (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && (pFormat->SubFormat.Data1 & 0xFFFF) == WAVE_FORMAT_PCM);
}

// Zeros `ulFrames` frames. For PCM, pData is an array of per-channel float buffers, and each one
// is zeroed. Otherwise it is one block of nBlockAlign bytes per frame. A null format or buffer
// leaves the data alone and still returns success.
NTSTATUS V3MuteChunk(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    if (pFormat == nullptr || pData == nullptr) {
        return STATUS_SUCCESS;
    }
    const WAVEFORMATEX& format = pFormat->Format;
    if (V3IsPcm(pFormat)) {
        auto** ppChannels = static_cast<float**>(pData);
        for (USHORT c = 0; c < format.nChannels; ++c) {
            ZeroFloat(ppChannels[c], static_cast<int32_t>(ulFrames));
        }
    } else {
        std::memset(pData, 0, static_cast<SIZE_T>(format.nBlockAlign) * ulFrames);
    }
    return STATUS_SUCCESS;
}

// Adds IProcessingNode to a node entity. The base is asked first, so an interface it already
// answers wins, and a null out-pointer stops the search with the base's status.
#define V3_NODE_QUERY(Class, Base)                                                                                    \
    NTSTATUS Class::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)                                        \
    {                                                                                                                 \
        NTSTATUS status = Base::NonDelegatingQueryInterface(iid, ppvObject);                                         \
        if (NT_SUCCESS(status) || ppvObject == nullptr) {                                                             \
            return status;                                                                                            \
        }                                                                                                             \
        if (IsEqualGUID(iid, IID_IProcessingNode)) {                                                                  \
            return ReturnInterface(static_cast<IProcessingNode*>(this), ppvObject);                                   \
        }                                                                                                             \
        return status;                                                                                                \
    }

V3_NODE_QUERY(V3SoftwareMuteEntity, OnOffEntity)
V3_NODE_QUERY(V3SpdifMuteEntity, OnOffEntity)
V3_NODE_QUERY(V3SpdifVolumeEntity, LevelEntity)
V3_NODE_QUERY(V3BranchMuteEntity, UsbBranchMuteEntity)

NTSTATUS V3SoftwareMuteEntity::SetValue(ULONG ulChannel, UCHAR value)
{
    if (ulChannel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    return KeepUnsent(ulChannel, value);
}

// Only channel 0's value is read, so a mute stored on another channel does not silence the stream.
NTSTATUS V3SoftwareMuteEntity::Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    if (m_ulChannelCount == 0 || LoadRelaxed(&m_pValues[0]) == 0) {
        return STATUS_SUCCESS;
    }
    return V3MuteChunk(pFormat, pData, ulFrames);
}

NTSTATUS V3SpdifMuteEntity::Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    // Mutes only while the output kind is S/PDIF. On any other output the stream passes whatever
    // mute is stored.
    if (GetOutputKind() != ENDPOINT_KIND_SPDIF || m_ulChannelCount == 0 || LoadRelaxed(&m_pValues[0]) == 0) {
        return STATUS_SUCCESS;
    }
    return V3MuteChunk(pFormat, pData, ulFrames);
}

NTSTATUS V3BranchMuteEntity::Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    // Silences only while SelectedInput() reports 3.
    if (SelectedInput() != 3 || m_ulChannelCount == 0 || LoadRelaxed(&m_pValues[0]) == 0) {
        return STATUS_SUCCESS;
    }
    return V3MuteChunk(pFormat, pData, ulFrames);
}

float V3SpdifVolumeEntity::GetGain(ULONG ulChannel) const
{
    // A channel outside the cached gains reads as gain 0.
    if (ulChannel >= MAX_GAINS) {
        return 0.0f;
    }
    float gain;
    // ComputeGains may rewrite a gain while Process reads it. The relaxed atomic load returns one
    // whole float, but the channels are not updated together.
    __atomic_load(&m_Gains[ulChannel], &gain, __ATOMIC_RELAXED);
    return gain;
}

VOID V3SpdifVolumeEntity::ComputeGains(ULONG ulFirst, ULONG ulCount)
{
    // Nothing is computed without values, or when the start lies past the channel count or the
    // cache.
    if (m_pValues == nullptr || ulFirst >= m_ulChannelCount || ulFirst >= MAX_GAINS) {
        return;
    }
    ULONG ulLast = ulFirst + ulCount;
    // The end is clamped to both the channel count and MAX_GAINS, e.g. first 0 with count
    // MAX_GAINS on a 2-channel entity computes 2 gains.
    ulLast = ulLast > m_ulChannelCount ? m_ulChannelCount : ulLast;
    ulLast = ulLast > MAX_GAINS ? MAX_GAINS : ulLast;
    const int32_t n = static_cast<int32_t>(ulLast - ulFirst);
    int32_t levels[MAX_GAINS] = {};
    float exponents[MAX_GAINS] = {};
    float bases[MAX_GAINS] = {};
    float gains[MAX_GAINS] = {};
    for (int32_t i = 0; i < n; ++i) {
        levels[i] = LoadRelaxed(&m_pValues[ulFirst + i]);
        bases[i] = 10.0f;
    }
    // With the levels converted to float, each gain becomes 10^(level / 1310720), where 1310720 =
    // 20 × 65536 turns 1/65536 dB into amplitude; e.g. -393216 (-6 dB) gives about 0.501.
    ConvertInt32ToFloatScaled(levels, exponents, n, 0);
    DivideByConstantInPlace(1310720.0f, exponents, n);
    RaiseToPower(bases, exponents, gains, n);
    for (int32_t i = 0; i < n; ++i) {
        // Each gain is published with its own atomic store, so Process sees either the old float
        // or the new one.
        __atomic_store(&m_Gains[ulFirst + i], &gains[i], __ATOMIC_RELAXED);
    }
}

NTSTATUS V3SpdifVolumeEntity::SetLevel(ULONG ulChannel, LONG level)
{
    const NTSTATUS status = UsbVolumeEntity::SetLevel(ulChannel, level);
    // The gain is recomputed even when the base SetLevel fails, from whatever value the entity
    // then holds.
    ComputeGains(ulChannel, 1);
    return status;
}

NTSTATUS V3SpdifVolumeEntity::SetOutputKind(ULONG ulKind, PVOID pCallbackObject)
{
    // The base status is not passed on, and every cached gain is recomputed afterwards.
    UsbVolumeEntity::SetOutputKind(ulKind, pCallbackObject);
    ComputeGains(0, MAX_GAINS);
    return STATUS_SUCCESS;
}

NTSTATUS V3SpdifVolumeEntity::Refresh()
{
    const NTSTATUS status = UsbVolumeEntity::Refresh();
    if (NT_SUCCESS(status)) {
        // Gains follow the levels only after a successful refresh; a failed refresh keeps the old
        // gains.
        ComputeGains(0, MAX_GAINS);
    }
    return status;
}

NTSTATUS V3SpdifVolumeEntity::Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames)
{
    // Gains apply only to PCM on the S/PDIF output, where pData is an array of per-channel float
    // buffers.
    if (pFormat == nullptr || pData == nullptr || GetOutputKind() != ENDPOINT_KIND_SPDIF || !V3IsPcm(pFormat)) {
        return STATUS_SUCCESS;
    }
    auto** ppChannels = static_cast<float**>(pData);
    // Channels past MAX_GAINS are left unscaled.
    const ULONG ulChannels = pFormat->Format.nChannels < MAX_GAINS ? pFormat->Format.nChannels : MAX_GAINS;
    for (ULONG c = 0; c < ulChannels; ++c) {
        MultiplyByConstantInPlace(GetGain(c), ppChannels[c], static_cast<int32_t>(ulFrames));
    }
    return STATUS_SUCCESS;
}

NTSTATUS V3LedEntity::GetValue(ULONG ulChannel, PUCHAR pValue)
{
    if (ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return UsbLedSwitchEntity::GetValue(ulChannel, pValue);
}

NTSTATUS V3LedEntity::SetValue(ULONG ulChannel, UCHAR value)
{
    // Channel 0 only, and only on an entity that has a chip and at least one channel.
    if (m_pChip == nullptr || ulChannel != 0 || ulChannel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // The register is written first. The value is stored only when the write succeeded, so a
    // failed write keeps the old value.
    const NTSTATUS status = m_pChip->WriteRegister(1, value != 0 ? 0x10 : 0x30, 0x30);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    StoreAndKeep(ulChannel, value);
    return STATUS_SUCCESS;
}

NTSTATUS V3LedEntity::RestoreChannel(ULONG ulChannel)
{
    // Re-sends the stored value through SetValue, which writes the chip register again.
    return SetValue(ulChannel, LoadRelaxed(&m_pValues[ulChannel]));
}

// ---- units: the shared class Init of the units without the vendor block ----

namespace {

// The mute entity (required) and, with a volume control, the volume one. `create`(type tag, next
// id, setup) builds one entity through the unit.
template <typename MuteT, typename VolumeT, typename Unit, typename Create, typename MuteSetup, typename VolumeSetup>
NTSTATUS InitMuteAndVolume(Unit* pUnit, IAudioHal* hal, const UCHAR* pDescriptor, Create create, MuteSetup muteSetup,
                           VolumeSetup volumeSetup)
{
    // Byte 4 of a UAC1 feature unit descriptor is bSourceID, the unit's only source.
    const ULONG source = pDescriptor[4];
    NTSTATUS status = pUnit->SetSources(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A unit without a mute control fails Init, with the same status as a failed allocation.
    if (!pUnit->IsControlPresent(UAC1_FU_MUTE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // New entity ids start at the number of entities the HAL already has, and `next` is handed by
    // pointer to each create.
    ULONG next = hal->GetEntityCount();
    bool allocated = false;
    // `allocated` records whether setup ran, meaning the entity was built. A create that fails
    // before that reports STATUS_INSUFFICIENT_RESOURCES, and one that fails in or after setup
    // keeps its own status.
    status = create(static_cast<MuteT*>(nullptr), &next, [&](MuteT* e) {
        allocated = true;
        return muteSetup(e);
    });
    if (!NT_SUCCESS(status)) {
        return allocated ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    // With VolumeT void this block is discarded at compile time, so `volumeSetup` may be a
    // placeholder.
    if constexpr (!std::is_same_v<VolumeT, void>) {
        if (pUnit->IsControlPresent(UAC1_FU_VOLUME)) {
            allocated = false;
            // A volume entity that was built but failed setup still fails Init with its status.
            status = create(static_cast<VolumeT*>(nullptr), &next, [&](VolumeT* e) {
                allocated = true;
                return volumeSetup(e);
            });
            if (!allocated) {
                status = STATUS_SUCCESS;  // a volume that cannot be had is left out
            }
        }
    }
    return status;
}

bool IsFeature(const UCHAR* p)
{
    // Checks bLength against the minimum, then bDescriptorType and bDescriptorSubtype; a null
    // pointer is not a feature unit.
    return p != nullptr && p[0] >= UAC1_FEATURE_UNIT_MIN_LENGTH && p[1] == USB_AUDIO_CS_INTERFACE &&
           p[2] == USB_AUDIO_AC_FEATURE_UNIT;
}

}  // namespace

// The entity factory the Init bodies hand to InitMuteAndVolume; a lambda of the unit's member
// function may build through the unit's protected CreateEntity.
#define V3_ENTITY_FACTORY(hal)                                                                                        \
    [&](auto* typeTag, PULONG pulNext, auto setup) {                                                                  \
        using T = std::remove_pointer_t<decltype(typeTag)>;                                                           \
        return CreateEntity<T>(hal, V3_FEATURE_TAG, pulNext, setup, static_cast<T**>(nullptr));                       \
    }

NTSTATUS V3MuteLedFeatureUnit::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal,
                                                  IV3ChipRegisters* pChip)
{
    if (pDescriptor == nullptr || pOwner == nullptr || pHal == nullptr || !IsFeature(pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The chip is stored before the sequence runs, so the LED writes in SetOnOff can use it.
    m_pChip = pChip;
    return InitFromDescriptorSequence(pDescriptor, pOwner, pHal, USB_AUDIO_AC_FEATURE_UNIT, [this](IAudioHal* hal) {
        PDEVICE_OBJECT device = hal->GetDeviceObject();
        UCHAR value = 0;
        // Each flag is one byte of the device's settings. A read that fails leaves the member as
        // it was.
        if (NT_SUCCESS(AccessSettingsBinary(device, SETTINGS_READ, &value, 1, u"NeedMuteLED"))) {
            m_NeedMuteLED = value;
        }
        value = 0;
        if (NT_SUCCESS(AccessSettingsBinary(device, SETTINGS_READ, &value, 1, u"ReverseMuteLED"))) {
            m_ReverseMuteLED = value;
        }
        return Init(hal);
    });
}

NTSTATUS V3MuteLedFeatureUnit::Init(IAudioHal* hal)
{
    if (hal == nullptr || !IsFeature(m_pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Byte 3 is bUnitID.
    m_ulId = m_pDescriptor[3];
    m_lType = USB_AUDIO_AC_FEATURE_UNIT;
    PDEVICE_OBJECT device = hal->GetDeviceObject();
    // Builds an S/PDIF mute and, with a volume control, an S/PDIF volume whose gains are computed
    // right after setup, so Process has gains before any SetLevel or Refresh.
    return InitMuteAndVolume<V3SpdifMuteEntity, V3SpdifVolumeEntity>(
        this, hal, m_pDescriptor, V3_ENTITY_FACTORY(hal),
        [&](V3SpdifMuteEntity* e) { return SetupOnOffEntity(e, this, UAC1_FU_MUTE, device); },
        [&](V3SpdifVolumeEntity* e) {
            NTSTATUS status = SetupLevelEntity(e, this, UAC1_FU_VOLUME, device);
            if (NT_SUCCESS(status)) {
                e->ComputeGains(0, V3SpdifVolumeEntity::MAX_GAINS);
            }
            return status;
        });
}

NTSTATUS V3MuteLedFeatureUnit::SetOnOff(ULONG selector, ULONG channel, UCHAR value)
{
    const NTSTATUS status = FeatureUnit::SetOnOff(selector, channel, value);
    // The LED follows only a value the device accepted, and only with NeedMuteLED set; the write's
    // own status is dropped. Value 1 writes 0x30 with ReverseMuteLED 0 and 0x10 with
    // ReverseMuteLED 1.
    if (NT_SUCCESS(status) && m_NeedMuteLED != 0 && m_pChip != nullptr) {
        const bool lit = m_ReverseMuteLED == 1 ? value == 0 : value != 0;
        m_pChip->WriteRegister(1, lit ? 0x30 : 0x10, 0x30);
    }
    return status;
}

// The wire channel: index + 1 of several (the master alone: 0), with the control on it; the
// back and side pairs trade places on the wire. No retry on another channel.
NTSTATUS V3MuteLedFeatureUnit::WireChannel(ULONG selector, ULONG channel, PULONG pulWire)
{
    // E.g. with count 2, channel 1 becomes wire 2, which must be in the control bitmap before it
    // is remapped. With count 1, channel 0 becomes wire 0.
    ULONG count = 0;
    NTSTATUS status = ChannelCount(selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (channel >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG wire = count > 1 ? channel + 1 : 0;
    if (!BitmapHas(selector, wire)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulWire = ChannelRemap(wire);
    return STATUS_SUCCESS;
}

NTSTATUS V3MuteLedFeatureUnit::GetValue(ULONG selector, ULONG channel, PLONG value)
{
    ULONG wire = 0;
    NTSTATUS status = WireChannel(selector, channel, &wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The output pointer is checked only after the channel is mapped.
    if (value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR bytes[2] = {};
    // Tone values are one signed byte scaled by 2^14, e.g. 0xFC (-4) gives -65536.
    if (IsToneSelector(selector)) {
        status = Request(selector, USB_AUDIO_GET_CUR, wire, TRUE, bytes, 1);
        if (NT_SUCCESS(status)) {
            *value = static_cast<LONG>(static_cast<signed char>(bytes[0])) * (1 << 14);
        }
        return status;
    }
    status = Request(selector, USB_AUDIO_GET_CUR, wire, TRUE, bytes, 2);
    if (NT_SUCCESS(status)) {
        // E.g. {0x9C, 0xFF} = -100 maps to -256, then -65536. -32768 becomes SILENCE without going
        // through the table.
        const SHORT d = Le16s(bytes);
        *value = d == DEVICE_SILENCE ? SILENCE : V3DeviceToLevel(d) * 256;
    }
    return status;
}

NTSTATUS V3MuteLedFeatureUnit::SetValue(ULONG selector, ULONG channel, LONG value)
{
    ULONG wire = 0;
    NTSTATUS status = WireChannel(selector, channel, &wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR bytes[2] = {};
    if (IsToneSelector(selector)) {
        // The reverse of GetValue's 2^14 scaling: -65536 sends 0xFC.
        bytes[0] = static_cast<UCHAR>(value >> 14);
        return Request(selector, USB_AUDIO_SET_CUR, wire, FALSE, bytes, 1);
    }
    // E.g. -65536 >> 8 = -256 maps to device -62, which is sent as {0xC2, 0xFF}.
    const LONG device = value == SILENCE ? DEVICE_SILENCE : V3LevelToDevice(value >> 8);
    bytes[0] = static_cast<UCHAR>(device);
    bytes[1] = static_cast<UCHAR>(device >> 8);
    return Request(selector, USB_AUDIO_SET_CUR, wire, FALSE, bytes, 2);
}

NTSTATUS V3MuteLedFeatureUnit::GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution)
{
    if (!IsFeature(m_pDescriptor) || maximum == nullptr || minimum == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    // ChannelCount only validates the selector here; the range requests always go to wire channel
    // 1.
    NTSTATUS status = ChannelCount(selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR wire[3][2] = {};
    const UCHAR requests[3] = {USB_AUDIO_GET_MAX, USB_AUDIO_GET_MIN, USB_AUDIO_GET_RES};
    // Any failed request fails the range. The RES answer is read but not used. E.g. MAX 0 and MIN
    // -8832 report 0 and -9728 × 256 = -2490368.
    for (int i = 0; i < 3; ++i) {
        status = Request(selector, requests[i], 1, TRUE, wire[i], 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *maximum = V3DeviceToLevel(Le16s(wire[0])) * 256;
    *minimum = V3DeviceToLevel(Le16s(wire[1])) * 256;
    *resolution = REMAP_STEP;
    return STATUS_SUCCESS;
}

NTSTATUS V3SoftMuteFeatureUnit::InitFromDescriptorWithOwner(const UCHAR* pDescriptor, IAudioHal* pOwner,
                                                            IAudioHal* pHal)
{
    if (pDescriptor == nullptr || pOwner == nullptr || pHal == nullptr || !IsFeature(pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    return InitFromDescriptorSequence(pDescriptor, pOwner, pHal, USB_AUDIO_AC_FEATURE_UNIT,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS V3SoftMuteFeatureUnit::Init(IAudioHal* hal)
{
    if (hal == nullptr || !IsFeature(m_pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulId = m_pDescriptor[3];
    m_lType = USB_AUDIO_AC_FEATURE_UNIT;
    PDEVICE_OBJECT device = hal->GetDeviceObject();
    // This unit gets only a mute entity; the 0 fills the unused volume setup.
    return InitMuteAndVolume<V3BranchMuteEntity, void>(
        this, hal, m_pDescriptor, V3_ENTITY_FACTORY(hal),
        [&](V3BranchMuteEntity* e) { return SetupOnOffEntity(e, this, UAC1_FU_MUTE, device); }, 0);
}

NTSTATUS V3SoftMuteVolumeFeatureUnit::InitFromDescriptorWithOwner(const UCHAR* pDescriptor, IAudioHal* pOwner,
                                                                  IAudioHal* pHal)
{
    if (pDescriptor == nullptr || pOwner == nullptr || pHal == nullptr || !IsFeature(pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    return InitFromDescriptorSequence(pDescriptor, pOwner, pHal, USB_AUDIO_AC_FEATURE_UNIT,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS V3SoftMuteVolumeFeatureUnit::Init(IAudioHal* hal)
{
    if (hal == nullptr || !IsFeature(m_pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulId = m_pDescriptor[3];
    m_lType = USB_AUDIO_AC_FEATURE_UNIT;
    PDEVICE_OBJECT device = hal->GetDeviceObject();
    // A software mute plus an unconverted UsbVolumeEntity.
    return InitMuteAndVolume<V3SoftwareMuteEntity, UsbVolumeEntity>(
        this, hal, m_pDescriptor, V3_ENTITY_FACTORY(hal),
        [&](V3SoftwareMuteEntity* e) { return SetupOnOffEntity(e, this, UAC1_FU_MUTE, device); },
        [&](UsbVolumeEntity* e) { return SetupLevelEntity(e, this, UAC1_FU_VOLUME, device); });
}

NTSTATUS V3LedFeatureUnit::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal,
                                              IV3ChipRegisters* pChip)
{
    if (pDescriptor == nullptr || pOwner == nullptr || pHal == nullptr || !IsFeature(pDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    return InitFromDescriptorSequence(pDescriptor, pOwner, pHal, USB_AUDIO_AC_FEATURE_UNIT, [&](IAudioHal* hal) {
        NTSTATUS status = Init(hal);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG next = hal->GetEntityCount();
        PDEVICE_OBJECT device = hal->GetDeviceObject();
        bool allocated = false;
        // The chip is handed to the LED entity before its setup runs.
        status = CreateEntity<V3LedEntity>(
            hal, V3_FEATURE_TAG, &next,
            [&](V3LedEntity* e) {
                allocated = true;
                e->SetOwner(pChip);
                return SetupSingleOnOffEntity(e, this, device);
            },
            static_cast<V3LedEntity**>(nullptr));
        // An LED entity that could not be built is left out. One that was built but failed setup
        // returns its status.
        return allocated ? status : STATUS_SUCCESS;
    });
}

// ---- level conversions ----

NTSTATUS V3CoarseVolumeFeatureUnit::GetValue(ULONG selector, ULONG channel, PLONG value)
{
    const NTSTATUS status = FeatureUnit::GetValue(selector, channel, value);
    // E.g. 512 becomes 1536 and -512 becomes -768; SILENCE passes unchanged.
    if (NT_SUCCESS(status) && *value != SILENCE) {
        *value = ScaleUp(*value, 2);
    }
    return status;
}

NTSTATUS V3CoarseVolumeFeatureUnit::SetValue(ULONG selector, ULONG channel, LONG value)
{
    if (value != SILENCE) {
        // The reverse of GetValue: 1536 gives 512 and -768 gives -512. The negative case is
        // computed in 64 bits, so 2 × value cannot overflow.
        value = value >= 0 ? value / 3 : static_cast<LONG>((2LL * value) / 3);
    }
    return FeatureUnit::SetValue(selector, channel, value);
}

NTSTATUS V3CoarseVolumeFeatureUnit::ReadRange(ULONG selector, bool oneByte, LONG (&wire)[3])
{
    ULONG count = 0;
    NTSTATUS status = ChannelCount(selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG d = 0;
    // Uses the first channel from 1 that has the control. If none has it, d stays 0 and the master
    // channel is asked.
    for (ULONG c = 1; c <= count; ++c) {
        if (BitmapHas(selector, c)) {
            d = c;
            break;
        }
    }
    const UCHAR requests[3] = {USB_AUDIO_GET_MAX, USB_AUDIO_GET_MIN, USB_AUDIO_GET_RES};
    for (int i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        status = Request(selector, requests[i], d, TRUE, bytes, oneByte ? 1 : 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // One-byte answers are signed bytes; two-byte answers are little-endian signed.
        wire[i] = oneByte ? static_cast<LONG>(static_cast<signed char>(bytes[0])) : static_cast<LONG>(Le16s(bytes));
    }
    return STATUS_SUCCESS;
}

NTSTATUS V3CoarseVolumeFeatureUnit::GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution)
{
    if (!IsFeature(m_pDescriptor) || maximum == nullptr || minimum == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG wire[3] = {};
    const NTSTATUS status = ReadRange(selector, false, wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The low 4 bits of the maximum are cleared before scaling, e.g. 0x0C07 gives 3072, then 9216,
    // then × 256. The device's RES is unused.
    const LONG max = static_cast<SHORT>(wire[0] & 0xFFF0);
    *maximum = ScaleUp(max, 2) * 256;
    *minimum = ScaleUp(wire[1], 2) * 256;
    *resolution = COARSE_STEP;
    return STATUS_SUCCESS;
}

NTSTATUS V3FineVolumeFeatureUnit::GetValue(ULONG selector, ULONG channel, PLONG value)
{
    const NTSTATUS status = FeatureUnit::GetValue(selector, channel, value);
    // E.g. -512 becomes -192 and 100 becomes 300.
    if (NT_SUCCESS(status) && *value != SILENCE) {
        *value = ScaleUp(*value, 8);
    }
    return status;
}

NTSTATUS V3FineVolumeFeatureUnit::SetValue(ULONG selector, ULONG channel, LONG value)
{
    if (value != SILENCE) {
        // The reverse of GetValue: -192 gives -512 (in 64 bits) and 300 gives 100.
        value = value >= 0 ? value / 3 : static_cast<LONG>((8LL * value) / 3);
    }
    return FeatureUnit::SetValue(selector, channel, value);
}

NTSTATUS V3FineVolumeFeatureUnit::GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution)
{
    if (!IsFeature(m_pDescriptor) || maximum == nullptr || minimum == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG wire[3] = {};
    // Tone selectors read one signed byte and are only scaled by 2^14.
    const bool tone = IsToneSelector(selector);
    const NTSTATUS status = ReadRange(selector, tone, wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (tone) {
        *maximum = wire[0] * (1 << 14);
        *minimum = wire[1] * (1 << 14);
        *resolution = wire[2] * (1 << 14);
        return STATUS_SUCCESS;
    }
    // The low byte of the maximum is cleared, e.g. 0x05A0 gives 1280, then 3840, then × 256.
    const LONG max = static_cast<SHORT>(wire[0] & 0xFF00);
    *maximum = ScaleUp(max, 8) * 256;
    *minimum = ScaleUp(wire[1], 8) * 256;
    *resolution = COARSE_STEP;
    return STATUS_SUCCESS;
}

// ---- the direct-channel unit ----

NTSTATUS V3DirectChannelFeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    NTSTATUS status = FeatureUnit::NonDelegatingQueryInterface(iid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    // IV3MuteOverride is offered only when the base answers nothing.
    if (IsEqualGUID(iid, IID_IV3MuteOverride)) {
        return ReturnInterface(static_cast<IV3MuteOverride*>(this), ppvObject);
    }
    return status;
}

NTSTATUS V3DirectChannelFeatureUnit::GetOnOff(ULONG selector, ULONG channel, PUCHAR value)
{
    // Only the master channel is served, on wire channel 0. The byte read, including any override
    // bits it carries, becomes the remembered mute.
    if (channel != 0 || value == nullptr || m_pDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    const NTSTATUS status = Request(selector, USB_AUDIO_GET_CUR, 0, TRUE, &byte, 1);
    if (NT_SUCCESS(status)) {
        *value = byte;
        __atomic_store_n(&m_LastMute, byte, __ATOMIC_RELAXED);
    }
    return status;
}

NTSTATUS V3DirectChannelFeatureUnit::SetOnOff(ULONG selector, ULONG channel, UCHAR value)
{
    if (channel != 0 || m_pDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's value is remembered without the override but sent ORed with it, so override
    // bits stay set whatever the caller asks.
    __atomic_store_n(&m_LastMute, value, __ATOMIC_RELAXED);
    UCHAR byte = static_cast<UCHAR>(value | MuteOverride());
    return Request(selector, USB_AUDIO_SET_CUR, 0, FALSE, &byte, 1);
}

NTSTATUS V3DirectChannelFeatureUnit::SetMuteOverride(UCHAR override)
{
    __atomic_store_n(&m_MuteOverride, override, __ATOMIC_RELAXED);
    // Re-sends the remembered mute under UAC1_FU_MUTE: last mute 0 with override 1 sends 1, and
    // clearing the override later sends 0 again.
    return SetOnOff(UAC1_FU_MUTE, 0, LastMute());
}
