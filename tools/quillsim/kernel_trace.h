// --trace: the kernel's trace lines of every session a command ran, shown after its report
// (as "kernelTrace" in the JSON form). Lines at info and above, as the machine keeps them.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace quill::sim {
class Machine;
}

namespace quill::tools {

// The flag, on the program: "quillsim --trace run" and "quillsim run --trace" both work.
void AddKernelTraceFlag(CLI::App& app);
// Asks for the lines as the flag does (the asio command's own --trace shows them too).
void RequestKernelTrace();
bool KernelTraceRequested();

// Keeps a machine's lines for the report, when they were asked for; a session does it at
// its end, after the driver has unloaded.
void KeepKernelTrace(sim::Machine& machine);
// Moves the kept lines into the report as "kernelTrace", when they were asked for.
void AttachKernelTrace(nlohmann::json& report);
// Prints a report's "kernelTrace", if it has one.
void PrintKernelTrace(const nlohmann::json& report);

}  // namespace quill::tools
