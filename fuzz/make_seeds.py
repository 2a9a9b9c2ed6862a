#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): a handful of small inputs
each. The MIDI streams, WAV files and control request sequences are made here; the descriptor
sets (the plain one and the deliberately malformed ones) come from the virtual device's
descriptor builder, through the configuration_descriptors target of a fuzz build (--build)."""
import argparse
import os
import struct
import subprocess

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def midi_bytes():
    # Two bytes of options (cable, sink room, piece sizes), then the stream; the last
    # quarter of what follows the options is read as raw event packets.
    def seed(name, options, stream, events=()):
        # The stream must be three quarters of the rest: events with nothing in them (CIN 0)
        # lengthen the events, 0xF4 (nothing to send) lengthens the stream.
        stream, events = list(stream), list(events)
        while 3 * len(events) + 3 < len(stream):
            events += [0, 0, 0, 0]
        stream += [0xF4] * (3 * len(events) - len(stream))
        write("midi_bytes", name, struct.pack("<H", options) + bytes(stream) + bytes(events))

    seed("notes_running_status", 0x0000, [0x90, 0x3C, 0x64, 0x3E, 0x40, 0x40, 0x00, 0x80, 0x3C, 0x00])
    seed("sysex_and_real_time", 0x0105, [0xF0, 0x7E, 0x7F, 0xF8, 0x06, 0x01, 0xF7, 0xFA, 0xF0, 0xF7])
    seed("common_messages", 0x2310, [0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF3, 0x05, 0xF6, 0xC0, 0x05, 0x06,
                                      0xD1, 0x40, 0xE2, 0x00, 0x40])
    seed("status_closes_sysex", 0xFFF0, [0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x40, 0x7F, 0xF4, 0x41])
    seed("input_events", 0x0000, [0x90, 0x40, 0x7F],
         [0x09, 0x90, 0x40, 0x7F, 0x04, 0xF0, 0x01, 0x02, 0x06, 0x03, 0xF7, 0x00,
          0x0F, 0xF8, 0x00, 0x00, 0x19, 0x91, 0x10, 0x20])


def wav(fmt, channels, rate, bits, samples, extensible=False, extra_chunk=False):
    block = channels * bits // 8
    if extensible:
        fmt_body = struct.pack("<HHIIHHHHIH14s", 0xFFFE, channels, rate, rate * block, block, bits,
                               22, bits, 3 if channels == 2 else 4, fmt, b"\x00" * 14)
    else:
        fmt_body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body
    if extra_chunk:
        chunks += b"LIST" + struct.pack("<I", 5) + b"INFOx" + b"\x00"  # odd size, padded
    chunks += b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def wav_reader():
    write("wav_reader", "pcm16_stereo", wav(1, 2, 44100, 16, struct.pack("<8h", 0, 1, -1, 32767, -32768, 100, 200, -300)))
    write("wav_reader", "pcm24_mono", wav(1, 1, 48000, 24, bytes([0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00])))
    write("wav_reader", "pcm32_stereo_list", wav(1, 2, 96000, 32, struct.pack("<4i", 1, -1, 2**31 - 1, -2**31),
                                                 extra_chunk=True))
    write("wav_reader", "float_stereo", wav(3, 2, 44100, 32, struct.pack("<4f", 0.5, -0.5, 1.0, -1.0)))
    write("wav_reader", "extensible_float", wav(3, 2, 88200, 32, struct.pack("<2f", 0.25, -0.25), extensible=True))


# Index of each code among the control_requests target's known codes.
CODES = {name: i for i, name in enumerate([
    "GET_INF_PATH", "GET_BUSY", "GET_HOST_CONTROLLER_NAME", "GET_CHANNEL_COUNTS", "GET_DEVICE_READY",
    "SET_DEVICE_PARAM", "GET_RESERVED_FLAG", "GET_SELECTED_RATE_ALT", "GET_SETTINGS", "SET_SETTINGS",
    "GET_SETTINGS_STATE", "GET_CURRENT_RATE", "GET_SELECTED_RATE", "SET_SAMPLE_RATE", "CAN_SAMPLE_RATE",
    "GET_CLOCK_STATUS", "GET_ASIO_ATTACHED", "GET_WAVE_ACTIVE", "GET_DEVICE_RELEASE", "GET_FIRMWARE_VERSION",
    "PING_88C", "PING_890", "ASIO_START", "ASIO_STOP", "ASIO_UNMAP_BUFFER", "ASIO_GET_LATENCIES",
    "UNUSED_84B", "ASIO_GET_BUFFER_SIZE", "UNUSED_84D", "ASIO_GET_SAMPLE_BYTES", "ASIO_GET_SAMPLE_POSITION",
    "ASIO_MAP_BUFFER", "SEND_VENDOR_REQUEST", "ASIO_OPEN", "ASIO_CLOSE", "SYNC_FRAME_CLOCK",
    "ASIO_SET_CONTROL", "ASIO_GET_CONTROL", "NOP", "ASIO_SET_SAMPLE_RATE", "ASIO_CAN_SAMPLE_RATE",
    "ASIO_GET_EVENT_FLAGS", "ASIO_GET_SAMPLE_RATE", "GET_STREAM_ACTIVE"])}


def control_requests():
    # Each request: selector (bit 7: the 32-bit program), input length, output kind (0: the
    # input buffer itself), the record.
    def request(code, record=b"", bits32=False):
        record = bytes(record)
        return bytes([CODES[code] | (0x80 if bits32 else 0)]) + struct.pack("<HB", len(record), 0) + record

    def zeros(n):
        return bytes(n)

    def rate_record(rate):
        return struct.pack("<II", 0, rate)

    write("control_requests", "device_facts", b"".join([
        request("GET_SETTINGS", zeros(340)), request("GET_HOST_CONTROLLER_NAME", zeros(2056)),
        request("GET_CHANNEL_COUNTS", zeros(8)), request("GET_CLOCK_STATUS", zeros(20)),
        request("GET_FIRMWARE_VERSION", zeros(4)), request("GET_INF_PATH", zeros(247))]))
    write("control_requests", "settings_32bit", b"".join([
        request("GET_SETTINGS", zeros(340), True), request("SET_SETTINGS", zeros(340), True),
        request("GET_SETTINGS_STATE", zeros(4), True)]))
    write("control_requests", "sample_rate", b"".join([
        request("CAN_SAMPLE_RATE", rate_record(48000) + zeros(4)), request("SET_SAMPLE_RATE", rate_record(48000)),
        request("GET_CURRENT_RATE", zeros(8)), request("GET_SELECTED_RATE", zeros(8), True)]))
    for name, bits32, map_bytes in (("asio_session_64", False, 32), ("asio_session_32", True, 20)):
        write("control_requests", name, b"".join([
            request("ASIO_OPEN", zeros(48), bits32), request("ASIO_GET_BUFFER_SIZE", zeros(16), bits32),
            request("ASIO_MAP_BUFFER", zeros(map_bytes), bits32), request("ASIO_START", zeros(24), bits32),
            request("ASIO_GET_SAMPLE_POSITION", zeros(16), bits32), request("ASIO_STOP", zeros(12), bits32),
            request("ASIO_CLOSE", zeros(48), bits32)]))
    # A made-up code (function 0x900) with an output buffer of its own.
    write("control_requests", "unknown_code", bytes([0x7F]) + struct.pack("<HHBH", 0x100, 4, 2, 16) + zeros(4))


def configuration_descriptors(build):
    # The virtual device's own sets, the plain one and each deliberately malformed one, as
    # its descriptor builder makes them: the fuzz target writes them when asked.
    for target in ("configuration_descriptors", "stream_formats"):
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(build, "fuzz", "configuration_descriptors_fuzzer")
        subprocess.run([program], env=dict(os.environ, QUILL_FUZZ_WRITE_SEEDS=folder), check=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(CORPUS), "..", "build", "fuzz"),
                        help="the fuzz preset's build folder (for the descriptor sets)")
    arguments = parser.parse_args()
    midi_bytes()
    wav_reader()
    control_requests()
    configuration_descriptors(arguments.build)
