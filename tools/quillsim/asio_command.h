// `quillsim asio`: installs and registers the ASIO driver as the product's installer does,
// lists the ASIO drivers a host of the chosen bitness finds, creates ours through COM and
// prints what a DAW's audio settings page would show: name, version, channels with their
// names and sample types, buffer sizes, latencies, sample rate, clock sources and which
// common rates the driver accepts.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim/clients/asio_host.h"
#include "tools/quillsim/report.h"

namespace quill::sim {
class Machine;
}

namespace quill::tools {

class CommandTable;

void AddAsioCommand(CLI::App& app, CommandTable& commands);

// Copies both builds of the driver onto the machine and registers each from a program of its
// bitness; a failed registration is a failed check.
void InstallAsioDrivers(sim::Machine& machine, Checks& checks, nlohmann::json* report);

// The report parts the asio command and the ASIO run path share.
nlohmann::json AsioDriversJson(const clients::AsioHostReport& host);
nlohmann::json AsioProbeJson(const clients::AsioDriverProbe& probe);
nlohmann::json AsioFailedCallsJson(const clients::AsioHostReport& host);
const char* AsioErrorName(asio::ASIOError error);
const char* AsioSampleTypeName(asio::ASIOSampleType type);

}  // namespace quill::tools
