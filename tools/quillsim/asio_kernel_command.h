// `quillsim asio-kernel`: a simulated ASIO host process drives the kernel's ASIO requests
// over the control devices of one or more virtual QZ-7Ks (discovery, open, buffers, start,
// the period clock, stop, close) and reports what it saw per device: buffer size, sample
// bytes, latencies, periods, time-stamp jitter, ring underruns and, with several devices,
// whether their periods run in step.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddAsioKernelCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
