// The ASIO host/driver contract as hosts see it: value types, result codes, sample types,
// message and future() selectors, the host's callbacks and the IASIO interface in its slot
// order. Declared from the published interface description. Hosts read these structures and
// call the interface table directly, so every layout below is part of the contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/unknown.h"

// Calling conventions. They only differ on 32-bit Windows, where the COM methods of IUnknown
// are __stdcall, the IASIO methods use the compiler's member-function default (__thiscall,
// which hosts built with the usual toolset call), and the host's callbacks are plain __cdecl
// functions. On 64-bit Windows and in the portable build there is a single convention.
#if defined(_WIN32) && !defined(_WIN64)
#define QUILL_ASIO_CALL __thiscall
#define QUILL_ASIO_CALLBACK __cdecl
#else
#define QUILL_ASIO_CALL
#define QUILL_ASIO_CALLBACK
#endif

namespace quill::asio {

// The contract's "long" is 32 bits on every Windows build; a fixed width keeps the portable
// build's layouts the same as the Windows ones.
using ASIOLong = std::int32_t;
using ASIOULong = std::uint32_t;

// ---- IUnknown -------------------------------------------------------------------------------
// The system's IUnknown (three slots, the COM calling convention).
using com::HRESULT;
using com::IUnknown;
using quill::Guid;
using ULONG = std::uint32_t;

// ---- Result codes ---------------------------------------------------------------------------
using ASIOError = ASIOLong;
enum : ASIOError {
    ASE_OK = 0,                // success
    ASE_SUCCESS = 0x3f4847a0,  // future() selector supported
    ASE_NotPresent = -1000,    // no device, or the selector is not supported
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,     // not allowed in the current state
    ASE_SPNotAdvancing = -996,  // the sample position does not advance
    ASE_NoClock = -995,         // sample rate not possible
    ASE_NoMemory = -994,
};

using ASIOBool = ASIOLong;
enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

using ASIOSampleRate = double;  // IEEE 754 64-bit

// ---- Sample types ---------------------------------------------------------------------------
using ASIOSampleType = ASIOLong;
enum : ASIOSampleType {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,  // 32-bit containers with 16, 18, 20 or 24 bits of alignment
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
    ASIOSTLastEntry,
};

// ---- asioMessage selectors (driver to host) -------------------------------------------------
enum : ASIOLong {
    kAsioSelectorSupported = 1,  // value: the selector asked about
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
    kAsioNumMessageSelectors,
};
static_assert(kAsioResetRequest == 3 && kAsioOverload == 15);

// ---- future() selectors (host to driver) ----------------------------------------------------
enum : ASIOLong {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
};
static_assert(kAsioSetInputMonitor == 3 && kAsioCanInputMonitor == 9 && kAsioCanOutputMeter == 16);

// ---- Structures -----------------------------------------------------------------------------
// The contract packs its structures to 4 bytes on every build, so the time records have the
// same size and 4-byte alignment in 32-bit and 64-bit hosts.
#pragma pack(push, 4)

// 64-bit values travel as two 32-bit halves.
struct ASIOSamples {
    ASIOULong hi;
    ASIOULong lo;
};
struct ASIOTimeStamp {
    ASIOULong hi;
    ASIOULong lo;
};

struct ASIOClockSource {
    ASIOLong index;
    ASIOLong associatedChannel;
    ASIOLong associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    ASIOLong channel;  // set by the host
    ASIOBool isInput;  // set by the host
    ASIOBool isActive;
    ASIOLong channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;     // set by the host
    ASIOLong channelNum;  // set by the host
    void* buffers[2];     // the two halves of the double buffer, set by the driver
};

// AsioTimeInfo::flags
enum : ASIOULong {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

struct AsioTimeInfo {
    double speed;  // 1.0 is nominal
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ASIOULong flags;
    char reserved[12];
};
using ASIOTimeInfo = AsioTimeInfo;

// ASIOTimeCode::flags
enum : ASIOULong {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ASIOULong flags;
    char future[64];
};

struct ASIOTime {
    ASIOLong reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void(QUILL_ASIO_CALLBACK* bufferSwitch)(ASIOLong doubleBufferIndex, ASIOBool directProcess);
    void(QUILL_ASIO_CALLBACK* sampleRateDidChange)(ASIOSampleRate sampleRate);
    ASIOLong(QUILL_ASIO_CALLBACK* asioMessage)(ASIOLong selector, ASIOLong value, void* message,
                                               double* opt);
    ASIOTime*(QUILL_ASIO_CALLBACK* bufferSwitchTimeInfo)(ASIOTime* params,
                                                         ASIOLong doubleBufferIndex,
                                                         ASIOBool directProcess);
};

#pragma pack(pop)

// Layouts hosts rely on; pointer-sized fields follow the build's bitness.
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8 && offsetof(ASIOChannelInfo, type) == 16 &&
              offsetof(ASIOChannelInfo, name) == 20);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8 &&
              sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, sampleRate) == 24 &&
              offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, flags) == 16);
static_assert(sizeof(ASIOTime) == 148 && alignof(ASIOTime) == 4);
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));

// ---- The driver interface -------------------------------------------------------------------
// Slots 0 to 2 are IUnknown's; the twenty ASIO operations follow in this order. Never reorder.
class IASIO : public IUnknown {
public:
    virtual ASIOBool QUILL_ASIO_CALL init(void* sysHandle) = 0;      // 3
    virtual void QUILL_ASIO_CALL getDriverName(char* name) = 0;      // 4
    virtual ASIOLong QUILL_ASIO_CALL getDriverVersion() = 0;         // 5
    virtual void QUILL_ASIO_CALL getErrorMessage(char* string) = 0;  // 6
    virtual ASIOError QUILL_ASIO_CALL start() = 0;                   // 7
    virtual ASIOError QUILL_ASIO_CALL stop() = 0;                    // 8
    virtual ASIOError QUILL_ASIO_CALL getChannels(ASIOLong* numInputChannels,
                                                  ASIOLong* numOutputChannels) = 0;  // 9
    virtual ASIOError QUILL_ASIO_CALL getLatencies(ASIOLong* inputLatency,
                                                   ASIOLong* outputLatency) = 0;  // 10
    virtual ASIOError QUILL_ASIO_CALL getBufferSize(ASIOLong* minSize, ASIOLong* maxSize,
                                                    ASIOLong* preferredSize,
                                                    ASIOLong* granularity) = 0;       // 11
    virtual ASIOError QUILL_ASIO_CALL canSampleRate(ASIOSampleRate sampleRate) = 0;   // 12
    virtual ASIOError QUILL_ASIO_CALL getSampleRate(ASIOSampleRate* sampleRate) = 0;  // 13
    virtual ASIOError QUILL_ASIO_CALL setSampleRate(ASIOSampleRate sampleRate) = 0;   // 14
    virtual ASIOError QUILL_ASIO_CALL getClockSources(ASIOClockSource* clocks,
                                                      ASIOLong* numSources) = 0;  // 15
    virtual ASIOError QUILL_ASIO_CALL setClockSource(ASIOLong reference) = 0;     // 16
    virtual ASIOError QUILL_ASIO_CALL getSamplePosition(ASIOSamples* samplePosition,
                                                        ASIOTimeStamp* timeStamp) = 0;  // 17
    virtual ASIOError QUILL_ASIO_CALL getChannelInfo(ASIOChannelInfo* info) = 0;        // 18
    virtual ASIOError QUILL_ASIO_CALL createBuffers(ASIOBufferInfo* bufferInfos,
                                                    ASIOLong numChannels, ASIOLong bufferSize,
                                                    ASIOCallbacks* callbacks) = 0;  // 19
    virtual ASIOError QUILL_ASIO_CALL disposeBuffers() = 0;                         // 20
    virtual ASIOError QUILL_ASIO_CALL controlPanel() = 0;                           // 21
    virtual ASIOError QUILL_ASIO_CALL future(ASIOLong selector, void* opt) = 0;     // 22
    virtual ASIOError QUILL_ASIO_CALL outputReady() = 0;                            // 23

protected:
    ~IASIO() = default;
};

}  // namespace quill::asio
