/*
 * Keeps audio, MIDI and ASIO clients busy on several simulated devices at once. start() opens a
 * tone render, a capture and a MIDI client per device and may add an ASIO host; tick() then sends
 * MIDI and progress() takes a snapshot of the counts so far. stop() closes everything and adds the
 * final counts to summary_, so the glitches, received MIDI bytes and ASIO misses are complete only
 * after it. Refusals, sent bytes and the number of hosts are counted as they happen.
 */
#include "tools/quillsim/workload.h"

#include <cmath>

#include "driver/core/device_context.h"
#include "driver/engine/iso_streaming.h"

namespace quill::tools {

using sim::audio::SystemAudioClient;
using sim::audio::SystemMidiClient;

namespace {

constexpr std::uint32_t kMidiInput = 0;

}  // namespace

// Returns -1 when the port has no streaming object, the same value progress() uses as its initial
// state.
int Workload::StreamState(Session& session, int port) {
    const driver::IsoStreaming* streaming = session.streaming(port);
    return streaming != nullptr ? streaming->counters().highestState.load() : -1;
}

Workload::Workload(Session& session, WorkloadOptions options) : session_(session), options_(options) {}

// After an explicit stop() the lists are empty, so this second call adds nothing to the summary.
Workload::~Workload() { stop(); }

// Takes effect once: stop() does not clear started_, so a stopped workload is not started again.
void Workload::start(const StartHooks& hooks) {
    if (started_) return;
    started_ = true;
    // Port 0 comes last, so the hooks for device one run with the other devices already started.
    // Three devices start in the order 2, 1, 0.
    for (int port = options_.devices - 1; port >= 1; --port) startDevice(port, nullptr);
    if (hooks.beforeDeviceOne) hooks.beforeDeviceOne();
    startDevice(0, hooks.deviceOneRunning);
    if (options_.asio) startDaw(options_.onReset);
}

void Workload::startDevice(int port, const std::function<void()>& running) {
    driver::DeviceContext* context = session_.context(port);
    if (context == nullptr || context->adapterDevice == nullptr) {
        ++summary_.streamsRefused;
        // The hook is called even without a device, so the caller's step is not lost.
        if (running) running();
        return;
    }
    SetDeviceRate(context, options_.rate);
    DeviceClients d;
    d.port = port;
    SystemAudioClient::Options render;
    render.subdevice = "WaveOut1-1";
    render.pin = 1;
    render.format.rate = options_.rate;
    const double rate = options_.rate;
    render.source = [rate](std::uint64_t frame, std::uint32_t) {
        return static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(frame) / rate));
    };
    // A client that fails to open or to run counts as one refusal and is still kept.
    const auto run = [this](SystemAudioClient& client) {
        if (!kernel::NtSuccess(client.open()) || !kernel::NtSuccess(client.run())) ++summary_.streamsRefused;
    };
    d.render = std::make_unique<SystemAudioClient>(context->adapterDevice, render);
    run(*d.render);
    // The hook falls between the render and capture opens, so what it does meets a device with
    // only its render stream started.
    if (running) running();
    // What ran meanwhile may have removed the device: the others open on what is there now.
    context = session_.context(port);
    if (context == nullptr || context->adapterDevice == nullptr) {
        // The two refusals are the capture and MIDI clients that can no longer open. The device
        // entry is kept so that its render client is still counted and closed.
        summary_.streamsRefused += 2;
        devices_.push_back(std::move(d));
        return;
    }
    SystemAudioClient::Options capture = render;
    capture.subdevice = "WaveIn1-1";
    capture.pin = 0;
    capture.capture = true;
    capture.source = nullptr;
    d.capture = std::make_unique<SystemAudioClient>(context->adapterDevice, capture);
    run(*d.capture);
    SystemMidiClient::Options midi;
    midi.inputs = 1;
    d.midi = std::make_unique<SystemMidiClient>(context->adapterDevice, midi);
    if (!kernel::NtSuccess(d.midi->open()) || !kernel::NtSuccess(d.midi->run())) ++summary_.streamsRefused;
    devices_.push_back(std::move(d));
}

void Workload::startDaw(clients::AsioResetBehaviour onReset) {
    clients::AsioHostOptions o;
    o.processName = "daw " + std::to_string(hosts_.size() + 1);
    o.onReset = onReset;
    hosts_.push_back(std::make_unique<clients::AsioHost>(session_.machine(), o));
    ++summary_.asioHosts;
    hosts_.back()->Start();
}

void Workload::killDaw() {
    if (hosts_.empty()) return;
    // The killed host stays in the list, so its buffer switches and final report still count. The
    // replacement gets the next number: after "daw 1" comes "daw 2".
    hosts_.back()->Kill();
    startDaw(clients::AsioResetBehaviour::Recreate);
}

void Workload::tick() {
    for (DeviceClients& d : devices_) {
        if (d.midi == nullptr || !d.midi->isOpen()) continue;
        // MIDI data bytes have 7 bits, so note 127 is followed by 0.
        d.note = static_cast<std::uint8_t>((d.note + 1) % 128);
        d.midi->send({0x90, d.note, 0x40}, false);
        // A note-on message is three bytes long: status, note and velocity.
        summary_.midiSent += 3;
    }
}

WorkloadProgress Workload::progress() {
    WorkloadProgress p;
    // The vectors are indexed by port, not by position in devices_, which fills from the highest
    // port down. A port without a client keeps its initial value.
    p.captureFrames.assign(options_.devices, 0);
    p.renderFrames.assign(options_.devices, 0);
    p.midiBytes.assign(options_.devices, 0);
    p.syncState.assign(options_.devices, -1);
    for (DeviceClients& d : devices_) {
        if (d.capture) p.captureFrames[d.port] = d.capture->stats().framesMoved;
        if (d.render) p.renderFrames[d.port] = d.render->stats().framesMoved;
        if (d.midi) p.midiBytes[d.port] = d.midi->receivedBytes(kMidiInput);
    }
    for (int port = 0; port < options_.devices; ++port) p.syncState[port] = StreamState(session_, port);
    for (const auto& host : hosts_) p.asioSwitches += host->BufferSwitches();
    return p;
}

void Workload::collect(DeviceClients& d) {
    for (SystemAudioClient* client : {d.render.get(), d.capture.get()}) {
        if (client == nullptr) continue;
        // The statistics are read before the client is closed.
        summary_.waveGlitches += client->stats().glitches;
        client->close();
    }
    if (d.midi) {
        summary_.midiReceived += d.midi->receivedBytes(kMidiInput);
        d.midi->close();
    }
}

void Workload::stop() {
    for (auto& host : hosts_) {
        host->Stop();
        const clients::AsioHostReport& r = host->report();
        summary_.asioMissedPeriods += r.stream.missedPeriods;
        summary_.asioResetRequests += r.resetRequests;
    }
    // Clearing the lists after their counts are added keeps a repeated stop() from counting them
    // twice.
    hosts_.clear();
    for (DeviceClients& d : devices_) collect(d);
    devices_.clear();
}

}  // namespace quill::tools
