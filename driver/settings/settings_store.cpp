/*
 * Moves options, converter latencies and a selected rate per device slot between the registry and
 * the driver's profile. Access below the service key starts from one shared path string, so
 * SaveServiceKeyPath has to run before any load or save and FreeServiceKeyPath after the last.
 * From there small helpers open the nested keys, creating missing subkeys even on a read.
 * Latencies and rates are looked up there first and, when missing, imported once from the shared
 * key and written back.
 */
#include "driver/settings/settings_store.h"

#include <cstring>

#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/trace.h"
#include "shared/buffer_level.h"
#include "shared/rate_table.h"

namespace quill::driver {

using namespace kernel;

namespace {

char16_t* gServiceKeyPath = nullptr;

// Closes a key on every path out of a scope; closing "none" does nothing.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Drops a key already held before handing out the slot, so OpenOrCreate can pass the same
    // object to the open and then to the create without leaking a handle.
    RegistryKey** Out() {
        Close();
        return &key_;
    }
    RegistryKey* get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    void Close() {
        if (key_ != nullptr) RegistryCloseKey(key_);
        key_ = nullptr;
    }

private:
    RegistryKey* key_ = nullptr;
};

// Opens a subkey, creating it when the open fails.
bool OpenOrCreate(RegistryKey* parent, const char16_t* name, Key& key) {
    // Any failure of the open leads to the create, not just a missing key.
    if (NtSuccess(RegistryOpenKey(parent, name, key.Out()))) return true;
    return NtSuccess(RegistryCreateKey(parent, name, key.Out()));
}

// Service key, then "Parameters"; each opened key is closed as soon as the next is open.
bool OpenParameters(Key& parameters) {
    if (gServiceKeyPath == nullptr) return false;
    Key service;
    if (!NtSuccess(RegistryOpenKey(nullptr, gServiceKeyPath, service.Out()))) return false;
    return OpenOrCreate(service.get(), u"Parameters", parameters);
}

bool OpenCommon(Key& common) {
    Key parameters;
    return OpenParameters(parameters) && OpenOrCreate(parameters.get(), u"Common", common);
}

bool OpenDeviceKey(std::uint32_t slot, Key& device) {
    char16_t name[] = u"Device0";
    // Index 6 is the digit: slot 3 gives "Device3". The modulo keeps the character a digit for
    // larger slots, and the slot < 10 test below refuses those before a key is opened, so slot 12
    // never reaches "Device2".
    name[6] = static_cast<char16_t>(u'0' + slot % 10);
    Key parameters;
    return slot < 10 && OpenParameters(parameters) && OpenOrCreate(parameters.get(), name, device);
}

// Values longer than four bytes do not fit a DWORD and count as missing.
bool QueryDword(RegistryKey* key, const char16_t* name, std::uint32_t* value) {
    return key != nullptr && NtSuccess(RegistryQueryDword(key, name, value));
}

// Saving is best effort, as opening the key is: a value that is not written reads as its
// default (or is imported again) at the next load. The failure is traced.
void SetDword(RegistryKey* key, const char16_t* name, std::uint32_t value) {
    const NtStatus status = RegistrySetDword(key, name, value);
    if (!NtSuccess(status))
        QUILL_TRACE(Warning, Settings, "a setting was not saved: 0x%08X", static_cast<unsigned>(status));
}

}  // namespace

void SaveServiceKeyPath(const UnicodeString* path) {
    QUILL_PAGED_CODE();
    // The old copy goes first, so a repeated call replaces the path, and a null path or a failed
    // allocation leaves none.
    FreeServiceKeyPath();
    if (path == nullptr || path->buffer == nullptr) return;
    // The length counts bytes: 20 bytes are 10 characters, and 22 bytes are allocated to hold the
    // terminator.
    const std::size_t chars = path->length / sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(
        AllocatePool(PoolType::NonPagedNx, (chars + 1) * sizeof(char16_t), kUntagged));
    if (copy == nullptr) return;
    std::memcpy(copy, path->buffer, chars * sizeof(char16_t));
    copy[chars] = u'\0';
    gServiceKeyPath = copy;
}

void FreeServiceKeyPath() {
    if (gServiceKeyPath != nullptr) FreePool(gServiceKeyPath);
    gServiceKeyPath = nullptr;
}

const char16_t* ServiceKeyPath() { return gServiceKeyPath; }

void ReadCommonSettings(ProfileSettings& settings) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    Key common;
    // Leaves the record untouched when the key cannot be opened, so the caller must fill in
    // defaults beforehand, as LoadDriverSettings does. Once the key is open, each missing value is
    // replaced by its default instead.
    if (!OpenCommon(common)) return;
    std::uint32_t v = 0;
    // Only the low 16 bits of each value count.
    settings.bufferLevel = static_cast<std::int32_t>(
        QueryDword(common.get(), u"BufSize2", &v) ? ClampBufferLevel(v & 0xFFFFu) : kDefaultBufferLevel);
    // Unlike the buffer level, these three are not clamped; a stored 0x10000 reads as 0.
    settings.asioSmaller = QueryDword(common.get(), u"AsioSmaller", &v) ? static_cast<std::int32_t>(v & 0xFFFFu) : 0;
    settings.fsSyncOff = QueryDword(common.get(), u"FsSyncOff", &v) ? static_cast<std::int32_t>(v & 0xFFFFu) : 0;
    settings.midiInLite = QueryDword(common.get(), u"MidiInLite", &v) ? static_cast<std::int32_t>(v & 0xFFFFu) : 0;
}

void WriteCommonSettings(const ProfileSettings& settings) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    Key common;
    if (!OpenCommon(common)) return;
    SetDword(common.get(), u"BufSize2", static_cast<std::uint32_t>(settings.bufferLevel));
    // Stored as 0 or 1 whatever the field holds, so 5 comes back as 1; the other options are
    // written unchanged.
    SetDword(common.get(), u"AsioSmaller", settings.asioSmaller != 0 ? 1u : 0u);
    SetDword(common.get(), u"FsSyncOff", static_cast<std::uint32_t>(settings.fsSyncOff));
    SetDword(common.get(), u"MidiInLite", static_cast<std::uint32_t>(settings.midiInLite));
}

void LoadConverterLatency(DeviceProfile& profile, std::uint32_t rate, const char16_t* name) {
    Key common;
    // Without "Common" the shared key is not consulted either, and the table keeps its latency.
    if (!OpenCommon(common)) return;
    // The table's rates never change; only the latency columns are written.
    if (FindRateRow(MasterRateTable(), rate) == nullptr) return;
    std::uint32_t v = 0;
    // A value in "Common" wins, even zero, and ends the search.
    if (QueryDword(common.get(), name, &v)) {
        SetMasterConverterLatency(profile, rate, v);
        return;
    }
    Key shared;
    if (!NtSuccess(RegistryOpenKey(nullptr, kSharedKeyPath, shared.Out())) ||
        !QueryDword(shared.get(), name, &v))
        return;
    SetMasterConverterLatency(profile, rate, v);
    // Keeps the import, so the next load finds it in "Common" and no longer depends on the shared
    // key.
    SetDword(common.get(), name, v);
}

void LoadDriverSettings(DeviceProfile& profile) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    ProfileSettings settings = DefaultProfileSettings();
    ReadCommonSettings(settings);
    LoadSettingsIfIdle(profile, settings);
    // The rate and value name arrays are parallel: entry i of one belongs to entry i of the other.
    for (std::size_t i = 0; i < kSupportedRateCount; ++i)
        LoadConverterLatency(profile, kSupportedRates[i], kConverterLatencyValueNames[i]);
    // Must follow the loop, or the pending copy would miss the latencies just loaded.
    CopyMasterRateTableToPending(profile);
}

void SaveSettings(DeviceProfile& profile) { WriteCommonSettings(PendingSettings(profile)); }

std::uint32_t ReadSelectedRate(std::uint32_t slot) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    Key device;
    if (!OpenDeviceKey(slot, device)) return 0;
    std::uint32_t rate = 0;
    // A stored zero counts as no selection and falls through to the shared key.
    if (QueryDword(device.get(), u"DrvFreq", &rate) && rate != 0) return rate;
    Key shared;
    if (!NtSuccess(RegistryOpenKey(nullptr, kSharedKeyPath, shared.Out())) ||
        !QueryDword(shared.get(), u"DrvFreq", &rate))
        return 0;
    SetDword(device.get(), u"DrvFreq", rate);
    return rate;
}

void WriteSelectedRate(std::uint32_t slot, std::uint32_t rate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    Key device;
    // A slot above 9 or a key that cannot be opened drops the write silently.
    if (OpenDeviceKey(slot, device)) SetDword(device.get(), u"DrvFreq", rate);
}

}  // namespace quill::driver
