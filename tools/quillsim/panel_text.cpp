/*
 * Prints the panel report as plain text, from the same JSON that --json would give. ControlLine
 * packs a control into one line, and PrintPanelReport writes the sections in a fixed order around
 * those lines. Keys that depend on the run or on the kind of control are tested first; the others
 * are read directly and must be in the report with the expected types.
 */
#include "tools/quillsim/panel_text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace quill::tools {
namespace {

using nlohmann::json;

// The columns are the id, the kind, the quoted text if there is any and the state, followed by the
// parts that only some kinds of control have.
std::string ControlLine(const json& c) {
    std::string line = std::to_string(c["id"].get<int>());
    // Taking the larger size pads short ids and never cuts long ones: 12 gets four spaces, while
    // an id of seven digits stays whole and pushes the line to the right.
    line.resize(std::max<std::size_t>(line.size(), 6), ' ');
    std::string kind = c["kind"].get<std::string>();
    kind.resize(std::max<std::size_t>(kind.size(), 15), ' ');
    line += kind;
    if (!c["text"].get<std::string>().empty()) line += "\"" + c["text"].get<std::string>() + "\" ";
    line += c["enabled"].get<bool>() ? "enabled" : "disabled";
    if (c.contains("checked")) line += c["checked"].get<bool>() ? ", checked" : ", not checked";
    if (c.contains("rows")) {
        const int selection = c["selection"].get<int>();
        line += ", " + std::to_string(c["rows"].size()) + " rows, selected ";
        // The range test must come before the index, as a list without a selection may carry -1;
        // that prints "none".
        line +=
            selection >= 0 && selection < static_cast<int>(c["rows"].size())
                ? "\"" + c["rows"][static_cast<std::size_t>(selection)]["text"].get<std::string>() +
                      "\""
                : std::string("none");
        // The separator goes in front of each row but the first, so rows 44100 and 48000 give
        // "44100 | 48000". An empty list gets no brackets.
        std::string rows;
        for (const json& row : c["rows"])
            rows += (rows.empty() ? "" : " | ") + row["text"].get<std::string>();
        if (!rows.empty()) line += " [" + rows + "]";
    }
    if (c.contains("trackbar")) {
        const json& t = c["trackbar"];
        line += ", position " + std::to_string(t["position"].get<int>()) + " of " +
                std::to_string(t["minimum"].get<int>()) + ".." +
                std::to_string(t["maximum"].get<int>());
    }
    if (c.contains("overflow"))
        line += "  OVERFLOWS by " + std::to_string(c["overflow"]["pixels"].get<int>()) + " px, " +
                std::to_string(c["overflow"]["lines"].get<int>()) + " lines";
    // Control and row texts can contain line breaks. Replacing them once the line is complete
    // covers both and keeps each control on one line.
    for (char& ch : line)
        if (ch == '\n') ch = '|';
    return line;
}

}  // namespace

void PrintPanelReport(const json& r) {
    std::printf("quillsim panel: %d device(s), language %s (%s)\n", r["devices"].get<int>(),
                r["language"].get<std::string>().c_str(),
                r["languageId"].get<std::string>().c_str());
    // There is no dialog entry when the panel never showed one; the sections below are printed all
    // the same.
    if (r.contains("dialog")) {
        const json& d = r["dialog"];
        std::printf("Dialog %d: \"%s\"\n", d["templateId"].get<int>(),
                    d["caption"].get<std::string>().c_str());
        for (const json& c : d["controls"]) std::printf("  %s\n", ControlLine(c).c_str());
    }
    if (!r["actions"].empty()) {
        std::printf("Actions:\n");
        // "why" is written only for actions that failed, so it may be read only in that branch.
        // The joined string is a temporary that lives until printf has returned, which keeps its
        // c_str() valid.
        for (const json& a : r["actions"])
            std::printf("  %-14s %s\n", a["action"].get<std::string>().c_str(),
                        a["done"].get<bool>()
                            ? "done"
                            : ("not done: " + a["why"].get<std::string>()).c_str());
    }
    std::printf("Message boxes shown: %zu\n", r["messageBoxes"].size());
    for (const json& m : r["messageBoxes"])
        std::printf("  [%s] \"%s\" -> %s\n", m["icon"].get<std::string>().c_str(),
                    m["text"].get<std::string>().c_str(), m["answer"].get<std::string>().c_str());
    for (const json& s : r["shellOpens"])
        std::printf("Opened \"%s\": result %u\n", s["path"].get<std::string>().c_str(),
                    s["result"].get<unsigned>());
    std::printf("Control requests sent by the panel:%s\n",
                r["controlRequests"].empty() ? " none" : "");
    // The cast makes the argument match %llu on platforms where the 64-bit type is unsigned long.
    for (const json& c : r["controlRequests"])
        std::printf("  %-26s %s  %llu\n", c["name"].get<std::string>().c_str(),
                    c["code"].get<std::string>().c_str(),
                    static_cast<unsigned long long>(c["count"].get<std::uint64_t>()));
    std::printf("Panel ended: %s\n", r["panelEnded"].get<bool>() ? "yes" : "no");
    // The path is there whenever a picture was asked for and the dialog opened, even if writing
    // failed; the checks tell whether it worked.
    if (r.contains("svg")) std::printf("Picture: %s\n", r["svg"].get<std::string>().c_str());
}

}  // namespace quill::tools
