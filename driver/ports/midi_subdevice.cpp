/*
 * Supplies the MIDI-specific part of the shared registration. RegisterMidiSubdevice builds the
 * name tables and passes the record to RegisterSubdevice, which calls back into CreateMiniport and
 * then LinkMiniport. The link hands over the pipes before the port initializes the miniport.
 */
#include "driver/ports/midi_subdevice.h"

#include "driver/ports/midi_miniport.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

// The device's only port set is the first: the names run <prefix>1-1 to <prefix>1-16.
constexpr std::uint32_t kPortSet = 1;

// Digits come out lowest first and are copied back in reverse: 16 is stored as 6, 1 and written as
// 1, 6. Ten places hold the largest 32-bit value; output past the name's end is cut, with room
// kept for the terminator.
void AppendNumber(char16_t* name, std::uint32_t& at, std::uint32_t value) {
    char16_t digits[10];
    std::uint32_t count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0 && at + 1 < kMidiNameChars) name[at++] = digits[--count];
}

void FillNames(char16_t (&names)[kMidiNameCount][kMidiNameChars], const char16_t* prefix) {
    for (std::uint32_t n = 0; n < kMidiNameCount; ++n) {
        char16_t* name = names[n];
        std::uint32_t at = 0;
        for (const char16_t* p = prefix; *p != 0 && at + 1 < kMidiNameChars; ++p) name[at++] = *p;
        AppendNumber(name, at, kPortSet);
        if (at + 1 < kMidiNameChars) name[at++] = u'-';
        AppendNumber(name, at, n + 1);
        name[at] = 0;
    }
}

}  // namespace

NtStatus MidiSubdeviceRecord::CreateMiniport(PoolType, IUnknown** created) {
    return MidiMiniport::Create(created, nullptr);
}

void MidiSubdeviceRecord::LinkMiniport(IUnknown* unknown) {
    // The cast goes back through IMiniportMidi, the same base that Create converted from.
    static_cast<MidiMiniport*>(static_cast<IMiniportMidi*>(unknown))->Link(this);
}

NtStatus RegisterMidiSubdevice(MidiSubdeviceRecord& record, DeviceObject* device, Irp* irp, IUnknown* adapter) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    FillNames(record.outNames, u"MidiOut");
    FillNames(record.inNames, u"MidiIn");
    FillNames(record.portNames, u"Midi");
    // The final false means the record keeps no port reference, so portUnknown is not set here.
    return RegisterSubdevice(record, device, irp, record.portNames[0], CLSID_PortMidi, adapter, false);
}

}  // namespace quill::driver::ports
