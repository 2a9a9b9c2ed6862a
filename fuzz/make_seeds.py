#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): a handful of small inputs
each. The MIDI streams, WAV files, control request sequences, transfer completions and header
scribbles are made here; the descriptor sets (the plain one and the deliberately malformed ones)
come from the virtual device's descriptor builder, through the configuration_descriptors target
of a fuzz build (--build)."""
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


def iso_completions():
    # Each record: operation (bits 0-3 all set: the transfer fails, bits 4-5 how: 0
    # cancelled, 1 device gone, 2 stall, 3 failure; else it succeeds, bits 4-5 the capture
    # fill; bit 6 packet errors; bit 7 a millisecond of virtual time after it), a frame byte
    # (bit 7 playback first on a tie, bits 0-6 a signed start frame shift), and with fill 1 a
    # length byte per packet. At most 16 records an input.
    def record(failure=None, playback_first=False, fill=0, errors=False, tick=True, shift=0, lengths=b""):
        if failure is None:
            op = fill << 4
        else:
            op = 0x0F | failure << 4
        op |= (0x40 if errors else 0) | (0x80 if tick else 0)
        return bytes([op, (shift & 0x7F) | (0x80 if playback_first else 0)]) + bytes(lengths)

    def running(n):
        # Capture and playback completions taking turns, as the bus delivers them.
        return b"".join(record() + record(playback_first=True) for _ in range(n))

    write("iso_completions", "steady_stream", running(8))
    # 24 packets (3 ms transfers at the default level): one short packet mid-transfer, then
    # lengths past the packet's room and an unaligned one.
    lengths = [44] * 24
    lengths[5] = 0
    lengths[9] = 0xF3
    lengths[12] = 0xFF
    lengths[13] = 43
    write("iso_completions", "short_and_long_packets", running(5) + record(fill=1, lengths=lengths) + running(2))
    write("iso_completions", "empty_and_huge_packets", running(5) + record(fill=2) + running(2) + record(fill=3))
    write("iso_completions", "packet_errors", running(5) + record(errors=True) + running(2))
    for failure, name in enumerate(("cancelled", "device_gone", "stall", "failure")):
        write("iso_completions", "fails_" + name, running(5) + record(failure) + running(2))
    write("iso_completions", "start_frames_shift", running(3) + record(shift=-3) + record(shift=5) + running(3))


# Word indices of the stream block header's fields.
HEADER_SIZE, SPARE, STOP_STATE, STOP_ACK, DRV_PERIOD, HOST_PERIOD = 0, 1, 2, 3, 4, 5
IN_READ, IN_WRAPS, IN_DRIVER_LOW, IN_DRIVER_HIGH, IN_LENGTH = 10, 11, 12, 13, 14
OUT_DRIVER_LOW, OUT_DRIVER_HIGH, OUT_WRITE, OUT_WRAPS, OUT_LENGTH = 20, 21, 22, 23, 24


def header_values(word, kind, value, byte):
    # The value bytes of a header rewrite: four for kind 0, one for kinds 1, 2, 4 and 5; for
    # all words (26 and up), that many for each word.
    values = 26 if word >= 26 else 1
    if kind == 0:
        return struct.pack("<I", value) * values
    if kind in (1, 2, 4, 5):
        return bytes([byte & 0xFF]) * values
    return b""


def shared_header():
    # A first byte (bit 7: a fresh block, bits 0-1 the period 48 << n frames, bits 2-4 extra
    # header bytes, 8 each), then records: the field byte (bits 0-4 the 32-bit word, 26 and
    # up all of them; bits 5-7 how the value is made), the time byte (bits 0-5 quarter
    # milliseconds to let run, bit 6 ask the sample position, bit 7 answer the stop
    # handshake), the value bytes (four for kind 0, one for kinds 1, 2, 4 and 5; for all
    # words, that many for each word).
    def scribble(word, value=None, kind=0, quarters=4, position=False, answer=True, byte=0):
        time = quarters | (0x40 if position else 0) | (0x80 if answer else 0)
        return bytes([word | kind << 5, time]) + header_values(word, kind, value, byte)

    write("shared_header", "steady_host", b"\x00" + b"".join(
        scribble(HOST_PERIOD, kind=5, byte=1, quarters=8, position=True) for _ in range(16)))
    write("shared_header", "offsets_past_the_ring", b"\x00" + b"".join([
        scribble(IN_READ, 0xFFFFFFF0), scribble(OUT_WRITE, 0x7FFFFFFF), scribble(IN_DRIVER_LOW, 0xFFFFFFFF),
        scribble(OUT_DRIVER_LOW, 0x80000000), scribble(IN_WRAPS, 0xFFFFFFFF), scribble(OUT_WRAPS, 0x80000000),
        scribble(IN_DRIVER_HIGH, 0xFFFFFFFF, quarters=20), scribble(OUT_DRIVER_HIGH, 7, quarters=20)]))
    write("shared_header", "lengths_and_size", b"\x81" + b"".join([
        scribble(IN_LENGTH, kind=2, byte=8), scribble(OUT_LENGTH, kind=3), scribble(HEADER_SIZE, 0),
        scribble(IN_LENGTH, 0), scribble(OUT_LENGTH, 0x40000000, quarters=40)]))
    write("shared_header", "periods_out_of_range", b"\x00" + b"".join([
        scribble(DRV_PERIOD, 0xFFFFFFFF), scribble(HOST_PERIOD, 64), scribble(DRV_PERIOD, 63, position=True),
        scribble(SPARE, 0x80000000, quarters=30, position=True)]))
    write("shared_header", "stop_handshake", b"\x00" + b"".join([
        scribble(STOP_STATE, kind=7, answer=False), scribble(STOP_ACK, kind=7, quarters=20),
        scribble(STOP_STATE, kind=6), scribble(STOP_ACK, kind=6, quarters=20),
        scribble(STOP_ACK, kind=7, answer=False, quarters=40), scribble(STOP_ACK, kind=6, quarters=40)]))
    write("shared_header", "everything_at_once", b"\x8e" + scribble(31, kind=3, quarters=30)
          + scribble(31, kind=1, byte=0x40, quarters=30) + scribble(31, kind=6, quarters=30))


def period_clock():
    # Records: an operation byte (bits 0-2 what, bit 3 the device, bits 4-7 its argument),
    # then what the operation reads (see the target).
    def complete(device=0, offset=0):
        return bytes([0 | device << 3 | (offset & 0xF) << 4])

    def frames(count, device=0):
        return bytes([1 | device << 3, count])

    def jump(by, device=0):
        return bytes([2 | device << 3, by & 0xFF])

    def scribble(word, value=None, kind=0, device=0, byte=0):
        return bytes([4 | device << 3, word | kind << 5]) + header_values(word, kind, value, byte)

    def answer(device=0):
        return bytes([5 | device << 3])

    def arm(on=True):
        return bytes([6 | (0x10 if on else 0)])

    def fresh(device=0, period=3):  # period 32 << period frames
        return bytes([7 | device << 3 | period << 4 | 0x80])

    def both(n, offset=0):
        return b"".join(complete(0, offset) + complete(1, offset) for _ in range(n))

    write("period_clock", "steady_pair", arm() + both(30))
    write("period_clock", "drifting_pair", arm() + both(10, 1) + both(10, -1) + frames(47) + frames(49, 1) + both(10))
    write("period_clock", "offsets_past_the_ring", arm() + both(4) + b"".join([
        scribble(IN_READ, 0xFFFFFFF0), scribble(OUT_WRITE, 0x7FFFFFFF, device=1), scribble(IN_DRIVER_LOW, 0xFFFFFFFF),
        scribble(OUT_DRIVER_LOW, 0x80000000, device=1), scribble(IN_WRAPS, 0xFFFFFFFF),
        scribble(OUT_WRAPS, 0x80000000)]) + both(8))
    write("period_clock", "lengths_and_periods", arm() + both(2) + b"".join([
        scribble(IN_LENGTH, kind=2, byte=8), scribble(OUT_LENGTH, kind=3), scribble(HEADER_SIZE, 0),
        scribble(DRV_PERIOD, 0xFFFFFFFF), scribble(HOST_PERIOD, 64)]) + both(8))
    write("period_clock", "stop_handshake", arm() + both(4) + arm(False) + both(2) + answer() + answer(1)
          + scribble(STOP_ACK, kind=6) + both(2) + arm() + both(4))
    write("period_clock", "frame_jumps_and_fresh_blocks", arm() + both(3) + jump(-5) + jump(100, 1) + fresh(0, 0)
          + both(3) + fresh(1, 2) + frames(255) + frames(0, 1) + both(3))
    write("period_clock", "everything_at_once", arm() + both(2) + scribble(31, kind=3) + both(2)
          + scribble(31, kind=1, byte=0x40, device=1) + both(2) + scribble(31, kind=6) + both(4))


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
    iso_completions()
    shared_header()
    period_clock()
    configuration_descriptors(arguments.build)
