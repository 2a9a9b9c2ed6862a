// The control requests of the driver's control devices: codes and record sizes, shared by
// the driver, the ASIO driver and the settings panel. Records are little-endian and travel
// in one buffer used as input and output of the same length.
#pragma once

#include <cstdint>

namespace quill {

// Packs a request code in the Windows CTL_CODE layout: device type 0x22 (FILE_DEVICE_UNKNOWN) from
// bit 16, required access in bits 14 and 15, function number from bit 2, transfer method in bits 0
// and 1. The fields are ORed without masking, so function must stay below 0x1000 and method below
// 4, or they spill into their neighbours. QdrvCode(0x80D) gives 0x220000 | 0x2034 = 0x222034. The
// access bits stay 0 (FILE_ANY_ACCESS), and the default method 0 is METHOD_BUFFERED.
constexpr std::uint32_t QdrvCode(std::uint32_t function, std::uint32_t method = 0) {
    return (0x22u << 16) | (function << 2) | method;
}

// Device information, settings and sample rate.
inline constexpr std::uint32_t IOCTL_QDRV_GET_INF_PATH = QdrvCode(0x80D);
// With method 0 the I/O manager uses one system buffer for input and output, so a handler has to
// read the input fields it needs before it writes its reply over them.
inline constexpr std::uint32_t IOCTL_QDRV_GET_BUSY = QdrvCode(0x80E);
inline constexpr std::uint32_t IOCTL_QDRV_GET_HOST_CONTROLLER_NAME = QdrvCode(0x80F);
inline constexpr std::uint32_t IOCTL_QDRV_GET_CHANNEL_COUNTS = QdrvCode(0x810);
inline constexpr std::uint32_t IOCTL_QDRV_GET_DEVICE_READY = QdrvCode(0x811);
inline constexpr std::uint32_t IOCTL_QDRV_SET_DEVICE_PARAM = QdrvCode(0x812);
inline constexpr std::uint32_t IOCTL_QDRV_GET_RESERVED_FLAG = QdrvCode(0x813);
inline constexpr std::uint32_t IOCTL_QDRV_GET_SELECTED_RATE_ALT = QdrvCode(0x814);
inline constexpr std::uint32_t IOCTL_QDRV_GET_SETTINGS = QdrvCode(0x87A);
inline constexpr std::uint32_t IOCTL_QDRV_SET_SETTINGS = QdrvCode(0x87B);
inline constexpr std::uint32_t IOCTL_QDRV_GET_SETTINGS_STATE = QdrvCode(0x87E);
inline constexpr std::uint32_t IOCTL_QDRV_GET_CURRENT_RATE = QdrvCode(0x8C8);
inline constexpr std::uint32_t IOCTL_QDRV_GET_SELECTED_RATE = QdrvCode(0x8C9);
inline constexpr std::uint32_t IOCTL_QDRV_SET_SAMPLE_RATE = QdrvCode(0x8CA);
inline constexpr std::uint32_t IOCTL_QDRV_CAN_SAMPLE_RATE = QdrvCode(0x8CB);
inline constexpr std::uint32_t IOCTL_QDRV_GET_CLOCK_STATUS = QdrvCode(0x8D0);
inline constexpr std::uint32_t IOCTL_QDRV_GET_ASIO_ATTACHED = QdrvCode(0x8D1);
inline constexpr std::uint32_t IOCTL_QDRV_GET_WAVE_ACTIVE = QdrvCode(0x8D2);
inline constexpr std::uint32_t IOCTL_QDRV_GET_DEVICE_RELEASE = QdrvCode(0x990);
inline constexpr std::uint32_t IOCTL_QDRV_GET_FIRMWARE_VERSION = QdrvCode(0x992);
inline constexpr std::uint32_t IOCTL_QDRV_PING_88C = QdrvCode(0x88C);
inline constexpr std::uint32_t IOCTL_QDRV_PING_890 = QdrvCode(0x890);

// The ASIO driver's streaming requests.
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_START = QdrvCode(0x847);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_STOP = QdrvCode(0x848);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_UNMAP_BUFFER = QdrvCode(0x849);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_LATENCIES = QdrvCode(0x84A);
inline constexpr std::uint32_t IOCTL_QDRV_UNUSED_84B = QdrvCode(0x84B);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_BUFFER_SIZE = QdrvCode(0x84C);
inline constexpr std::uint32_t IOCTL_QDRV_UNUSED_84D = QdrvCode(0x84D);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES = QdrvCode(0x84E);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION = QdrvCode(0x84F);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_MAP_BUFFER = QdrvCode(0x850);
inline constexpr std::uint32_t IOCTL_QDRV_SEND_VENDOR_REQUEST = QdrvCode(0x851);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_OPEN = QdrvCode(0x854);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_CLOSE = QdrvCode(0x855);
inline constexpr std::uint32_t IOCTL_QDRV_SYNC_FRAME_CLOCK = QdrvCode(0x856);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_SET_CONTROL = QdrvCode(0x857);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_CONTROL = QdrvCode(0x858);
// The one code with method 3, METHOD_NEITHER: 0x220000 | 0x2164 | 3 = 0x222167. The I/O manager
// passes on the caller's own addresses without copying the data, so its buffers cannot be handled
// like those of the other codes.
inline constexpr std::uint32_t IOCTL_QDRV_NOP = QdrvCode(0x859, 3);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_SET_SAMPLE_RATE = QdrvCode(0x8FA);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE = QdrvCode(0x8FB);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_EVENT_FLAGS = QdrvCode(0x8FC);
inline constexpr std::uint32_t IOCTL_QDRV_ASIO_GET_SAMPLE_RATE = QdrvCode(0x8FD);
// Numbers are not split by group: 0x991 lies between 0x990 and 0x992 of the device list above.
// Check a new function number against both lists.
inline constexpr std::uint32_t IOCTL_QDRV_GET_STREAM_ACTIVE = QdrvCode(0x991);

// Record sizes in bytes.
inline constexpr std::uint32_t kInfPathRecordBytes = 4 + 243;
// The name starts at byte 8 and takes at most 2046 bytes, or 1023 UTF-16 units, so it ends by byte
// 2054 and two bytes remain.
inline constexpr std::uint32_t kHostControllerNameRecordBytes = 2056;
// 336 + 4 = 340. The sum is written out here, so a change to the size of ProfileSettings has to be
// repeated in this constant.
inline constexpr std::uint32_t kSettingsRecordBytes = 340;  // the 336-byte settings + change code
inline constexpr std::uint32_t kChannelCountsRecordBytes = 8;
inline constexpr std::uint32_t kRateRecordBytes = 8;
inline constexpr std::uint32_t kCanSampleRateRecordBytes = 12;
inline constexpr std::uint32_t kClockStatusRecordBytes = 20;
inline constexpr std::uint32_t kWordRecordBytes = 4;

// The ASIO requests' records.
inline constexpr std::uint32_t kAsioStartRecordBytes = 24;
inline constexpr std::uint32_t kAsioStopRecordBytes = 12;
inline constexpr std::uint32_t kAsioLatenciesRecordBytes = 12;
inline constexpr std::uint32_t kAsioBufferSizeRecordBytes = 16;
inline constexpr std::uint32_t kAsioSampleBytesRecordBytes = 8;
inline constexpr std::uint32_t kAsioSamplePositionRecordBytes = 16;
// The record length depends on the bitness of the calling process, so a length check has to know
// both sizes.
inline constexpr std::uint32_t kAsioMapRecordBytes = 32;    // from a 64-bit process
inline constexpr std::uint32_t kAsioMapRecord32Bytes = 20;  // from a 32-bit process
inline constexpr std::uint32_t kVendorRequestRecordBytes = 8;
inline constexpr std::uint32_t kAsioOpenRecordBytes = 48;  // open and close
inline constexpr std::uint32_t kSyncFrameClockRecordBytes = 8;
inline constexpr std::uint32_t kAsioControlRecordBytes = 32;
// Four bytes longer than the 8-byte record that reads the ASIO rate back, so the two constants are
// not interchangeable.
inline constexpr std::uint32_t kAsioRateRecordBytes = 12;  // set and can
inline constexpr std::uint32_t kAsioEventFlagsRecordBytes = 8;
inline constexpr std::uint32_t kAsioGetRateRecordBytes = 8;
inline constexpr std::uint32_t kStreamActiveRecordBytes = 4;

// The host controller name record: length at 4, the UTF-16 name from 8.
inline constexpr std::uint32_t kHostControllerNameBytes = 2046;

}  // namespace quill
