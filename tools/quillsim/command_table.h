// The commands quillsim knows and the function that runs each: every Add*Command registers
// its own, main() parses the command line, runs the command it chose and exits with its
// status (0 when the run met its own checks).
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable {
public:
    using Runner = std::function<int()>;

    void add(const CLI::App* command, Runner run) { commands_.emplace_back(command, std::move(run)); }

    // The status of the command the parse chose; nullopt when it chose none.
    std::optional<int> runChosen(const CLI::App& app) const {
        for (const CLI::App* chosen : app.get_subcommands())
            for (const auto& [command, run] : commands_)
                if (command == chosen) return run();
        return std::nullopt;
    }

private:
    std::vector<std::pair<const CLI::App*, Runner>> commands_;
};

}  // namespace quill::tools
