#include "tools/quillsim/panel_command.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/panel_app.h"
#include "panel/settings_dialog.h"
#include "platform/sim/ui/desktop.h"
#include "shared/control_codes.h"
#include "tools/quillsim/dialog_svg.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;

struct PanelArgs {
    int devices = 1;
    std::string language = "en";
    std::string actions;
    std::string svg;
    CommonOptions common;
};

struct Language {
    const char* code;
    ui::LanguageId id;
};
constexpr Language kLanguages[] = {{"en", 0x409}, {"ja", 0x411}, {"de", 0x07}, {"fr", 0x0C},
                                   {"it", 0x10},  {"es", 0x0A},  {"nl", 0x13}, {"pt", 0x16}};

// The settings dialog's control ids, which the actions address.
using namespace panel::settings_ids;
constexpr std::uint32_t kWaitForPanelMs = 10'000;
constexpr int kWheelNotch = 120;

enum class ActionKind {
    Level,
    Apply,
    Revert,
    Default,
    Rate,
    Device,
    Match,
    Escape,
    Wheel,
    Wait,
    Close,
    Yes,
    No,
    Readme
};

struct Action {
    std::string text;
    ActionKind kind;
    long value = 0;
};

// "level=3,apply,close" to actions; false with *error naming the first it does not know.
bool ParseActions(const std::string& list, std::vector<Action>* actions, std::string* error) {
    struct Name {
        const char* name;
        ActionKind kind;
        bool takesValue;
    };
    static constexpr Name kNames[] = {
        {"level", ActionKind::Level, true},    {"apply", ActionKind::Apply, false},
        {"revert", ActionKind::Revert, false}, {"default", ActionKind::Default, false},
        {"rate", ActionKind::Rate, true},      {"device", ActionKind::Device, true},
        {"match", ActionKind::Match, false},   {"escape", ActionKind::Escape, false},
        {"wheel", ActionKind::Wheel, false},   {"wait", ActionKind::Wait, true},
        {"close", ActionKind::Close, false},   {"yes", ActionKind::Yes, false},
        {"no", ActionKind::No, false},         {"readme", ActionKind::Readme, false},
    };
    std::size_t at = 0;
    while (at <= list.size() && !list.empty()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const Name* found = nullptr;
        for (const Name& n : kNames)
            if (name == n.name) found = &n;
        if (found == nullptr) {
            *error = "unknown action \"" + item + "\"";
            return false;
        }
        Action action{item, found->kind, 0};
        if (found->takesValue != (equals != std::string::npos)) {
            *error = found->takesValue ? "action \"" + name + "\" needs a value (" + name + "=N)"
                                       : "action \"" + name + "\" takes no value";
            return false;
        }
        if (found->takesValue) {
            const std::string digits = item.substr(equals + 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), action.value);
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
                action.value < 0 || action.value > 10'000'000) {
                *error = "action \"" + item + "\" needs a whole number from 0";
                return false;
            }
        }
        actions->push_back(action);
    }
    return true;
}

const char* KindName(ui::ControlKind kind) {
    switch (kind) {
        case ui::ControlKind::Label:
            return "label";
        case ui::ControlKind::CentredLabel:
            return "centred label";
        case ui::ControlKind::RightLabel:
            return "right label";
        case ui::ControlKind::EtchedFrame:
            return "frame";
        case ui::ControlKind::GroupBox:
            return "group box";
        case ui::ControlKind::DropDownList:
            return "drop-down";
        case ui::ControlKind::Trackbar:
            return "trackbar";
        case ui::ControlKind::CheckBox:
            return "check box";
        case ui::ControlKind::PushButton:
            return "button";
        case ui::ControlKind::DefaultPushButton:
            return "default button";
    }
    return "?";
}

const char* IconName(ui::MessageIcon icon) {
    switch (icon) {
        case ui::MessageIcon::None:
            return "none";
        case ui::MessageIcon::Information:
            return "information";
        case ui::MessageIcon::Warning:
            return "warning";
        case ui::MessageIcon::Question:
            return "question";
        case ui::MessageIcon::Error:
            return "error";
    }
    return "?";
}

const char* AnswerName(ui::MessageAnswer answer) {
    switch (answer) {
        case ui::MessageAnswer::Failed:
            return "failed";
        case ui::MessageAnswer::Ok:
            return "OK";
        case ui::MessageAnswer::Yes:
            return "Yes";
        case ui::MessageAnswer::No:
            return "No";
    }
    return "?";
}

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

json ControlJson(const sim::ControlView& c) {
    json j = {{"id", c.id},
              {"kind", KindName(c.kind)},
              {"text", c.text},
              {"rect", {c.rect.x, c.rect.y, c.rect.width, c.rect.height}},
              {"enabled", c.enabled}};
    if (c.kind == ui::ControlKind::CheckBox) j["checked"] = c.checked;
    if (c.kind == ui::ControlKind::DropDownList) {
        json rows = json::array();
        for (const sim::ListRowView& row : c.rows)
            rows.push_back({{"text", row.text}, {"data", row.data}});
        j["rows"] = rows;
        j["selection"] = c.selection;
    }
    if (c.kind == ui::ControlKind::Trackbar)
        j["trackbar"] = {{"minimum", c.minimum},
                         {"maximum", c.maximum},
                         {"position", c.position},
                         {"ticks", c.ticks}};
    if (const std::optional<panel::TextFit> fit = ControlTextFit(c); fit && !fit->Fits())
        j["overflow"] = {{"pixels", fit->OverflowPixels()}, {"lines", fit->OverflowLines()}};
    return j;
}

json DialogJson(const sim::DialogView& d) {
    json controls = json::array();
    for (const sim::ControlView& c : d.controls)
        if (c.visible) controls.push_back(ControlJson(c));
    return {{"templateId", d.templateId}, {"caption", d.caption}, {"controls", controls}};
}

// Every control request the panel may send, by name, for counting.
struct NamedCode {
    std::uint32_t code;
    const char* name;
};
constexpr NamedCode kPanelCodes[] = {
    {IOCTL_QDRV_GET_INF_PATH, "GET_INF_PATH"},
    {IOCTL_QDRV_GET_BUSY, "GET_BUSY"},
    {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, "GET_HOST_CONTROLLER_NAME"},
    {IOCTL_QDRV_GET_CHANNEL_COUNTS, "GET_CHANNEL_COUNTS"},
    {IOCTL_QDRV_GET_DEVICE_READY, "GET_DEVICE_READY"},
    {IOCTL_QDRV_SET_DEVICE_PARAM, "SET_DEVICE_PARAM"},
    {IOCTL_QDRV_GET_RESERVED_FLAG, "GET_RESERVED_FLAG"},
    {IOCTL_QDRV_GET_SELECTED_RATE_ALT, "GET_SELECTED_RATE_ALT"},
    {IOCTL_QDRV_GET_SETTINGS, "GET_SETTINGS"},
    {IOCTL_QDRV_SET_SETTINGS, "SET_SETTINGS"},
    {IOCTL_QDRV_GET_SETTINGS_STATE, "GET_SETTINGS_STATE"},
    {IOCTL_QDRV_GET_CURRENT_RATE, "GET_CURRENT_RATE"},
    {IOCTL_QDRV_GET_SELECTED_RATE, "GET_SELECTED_RATE"},
    {IOCTL_QDRV_SET_SAMPLE_RATE, "SET_SAMPLE_RATE"},
    {IOCTL_QDRV_CAN_SAMPLE_RATE, "CAN_SAMPLE_RATE"},
    {IOCTL_QDRV_GET_CLOCK_STATUS, "GET_CLOCK_STATUS"},
    {IOCTL_QDRV_GET_ASIO_ATTACHED, "GET_ASIO_ATTACHED"},
    {IOCTL_QDRV_GET_WAVE_ACTIVE, "GET_WAVE_ACTIVE"},
    {IOCTL_QDRV_GET_DEVICE_RELEASE, "GET_DEVICE_RELEASE"},
    {IOCTL_QDRV_GET_FIRMWARE_VERSION, "GET_FIRMWARE_VERSION"},
    {IOCTL_QDRV_PING_88C, "PING_88C"},
    {IOCTL_QDRV_PING_890, "PING_890"},
    {IOCTL_QDRV_GET_STREAM_ACTIVE, "GET_STREAM_ACTIVE"},
};

std::vector<std::uint64_t> RequestCounts(sim::Machine& machine) {
    std::vector<std::uint64_t> counts;
    for (const NamedCode& c : kPanelCodes) counts.push_back(machine.io().requestsSent(c.code));
    return counts;
}

// Drives the panel through the desktop and keeps the last look at its dialog.
class PanelDriver {
  public:
    PanelDriver(sim::Desktop& desktop, sim::Machine& machine)
        : desktop_(desktop), machine_(machine) {}

    bool open() {
        std::optional<sim::DialogView> view = desktop_.waitForDialog("", kWaitForPanelMs);
        if (!view) return false;
        dialog_ = view->id;
        last_ = *view;
        return true;
    }
    const sim::DialogView& last() const { return last_; }

    // Carries the action out; false with *why when the dialog refused it or it found nothing to do.
    bool perform(const Action& a, std::string* why) {
        const bool onDialog =
            a.kind != ActionKind::Yes && a.kind != ActionKind::No && a.kind != ActionKind::Wait;
        if (onDialog && !running()) {
            *why = "the dialog has ended";
            return false;
        }
        // A notice with only OK is what a user clicks away before going on.
        if (onDialog) answerOkBoxes();
        bool done = false;
        switch (a.kind) {
            case ActionKind::Level:
                done = desktop_.moveTrackbar(dialog_, kSlider, static_cast<int>(a.value));
                break;
            case ActionKind::Apply:
                done = desktop_.click(dialog_, kApply);
                break;
            case ActionKind::Revert:
                done = desktop_.click(dialog_, kRevert);
                break;
            case ActionKind::Default:
                done = desktop_.click(dialog_, kDefault);
                break;
            case ActionKind::Match:
                done = desktop_.click(dialog_, kMatchAsioRate);
                break;
            case ActionKind::Readme:
                done = desktop_.click(dialog_, kReadme);
                break;
            case ActionKind::Close:
                done = desktop_.click(dialog_, kClose);
                break;
            case ActionKind::Escape:
                done = desktop_.pressEscape(dialog_);
                break;
            case ActionKind::Wheel:
                done = desktop_.mouseWheel(dialog_, kSlider, kWheelNotch);
                break;
            case ActionKind::Rate:
            case ActionKind::Device: {
                const int list = a.kind == ActionKind::Rate ? kRateList : kDeviceList;
                const int row = RowWithData(list, a.value);
                if (row < 0) {
                    *why = "no row of the list carries " + std::to_string(a.value);
                    return false;
                }
                done = desktop_.selectRow(dialog_, list, row);
                break;
            }
            case ActionKind::Wait:
                done = machine_.sleepForMs(static_cast<std::uint32_t>(a.value));
                break;
            case ActionKind::Yes:
            case ActionKind::No: {
                const std::vector<sim::MessageBoxView> open = desktop_.openMessageBoxes();
                if (open.empty()) {
                    *why = "no message box is open";
                    return false;
                }
                const sim::MessageBoxView& box = open.front();
                const ui::MessageAnswer answer =
                    box.buttons == ui::MessageButtons::Ok ? ui::MessageAnswer::Ok
                    : a.kind == ActionKind::Yes           ? ui::MessageAnswer::Yes
                                                          : ui::MessageAnswer::No;
                done = desktop_.answer(box.id, answer);
                break;
            }
        }
        if (!done && why->empty())
            *why = "refused by the dialog (missing, hidden, disabled, or behind a message box)";
        settle();
        return done;
    }

    // Closes the panel as a user who changed nothing more would: OK on notices, No on the
    // question whether to apply. True once the dialog has ended.
    bool close() {
        for (int round = 0; round < 4 && running(); ++round) {
            answerOpenBoxes(ui::MessageAnswer::No);
            if (desktop_.openMessageBoxes().empty()) desktop_.click(dialog_, kClose);
            settle();
        }
        answerOpenBoxes(ui::MessageAnswer::No);
        return desktop_.waitForEnd(dialog_, kWaitForPanelMs);
    }

  private:
    bool running() const { return desktop_.dialog(dialog_).has_value(); }

    void settle() {
        desktop_.waitUntilIdle();
        if (std::optional<sim::DialogView> view = desktop_.dialog(dialog_)) last_ = *view;
    }

    void answerOkBoxes() {
        for (const sim::MessageBoxView& box : desktop_.openMessageBoxes())
            if (box.buttons == ui::MessageButtons::Ok)
                desktop_.answer(box.id, ui::MessageAnswer::Ok);
        settle();
    }

    void answerOpenBoxes(ui::MessageAnswer toQuestions) {
        for (const sim::MessageBoxView& box : desktop_.openMessageBoxes())
            desktop_.answer(box.id, box.buttons == ui::MessageButtons::Ok ? ui::MessageAnswer::Ok
                                                                          : toQuestions);
        settle();
    }

    int RowWithData(int list, long data) const {
        const sim::ControlView* c = last_.control(list);
        if (c == nullptr) return -1;
        for (std::size_t i = 0; i < c->rows.size(); ++i)
            if (c->rows[i].data == data) return static_cast<int>(i);
        return -1;
    }

    sim::Desktop& desktop_;
    sim::Machine& machine_;
    std::uint64_t dialog_ = 0;
    sim::DialogView last_;
};

std::string ControlLine(const json& c) {
    std::string line = std::to_string(c["id"].get<int>());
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
        line +=
            selection >= 0 && selection < static_cast<int>(c["rows"].size())
                ? "\"" + c["rows"][static_cast<std::size_t>(selection)]["text"].get<std::string>() +
                      "\""
                : std::string("none");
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
    for (char& ch : line)
        if (ch == '\n') ch = '|';
    return line;
}

void PrintText(const json& r) {
    std::printf("quillsim panel: %d device(s), language %s (%s)\n", r["devices"].get<int>(),
                r["language"].get<std::string>().c_str(),
                r["languageId"].get<std::string>().c_str());
    if (r.contains("dialog")) {
        const json& d = r["dialog"];
        std::printf("Dialog %d: \"%s\"\n", d["templateId"].get<int>(),
                    d["caption"].get<std::string>().c_str());
        for (const json& c : d["controls"]) std::printf("  %s\n", ControlLine(c).c_str());
    }
    if (!r["actions"].empty()) {
        std::printf("Actions:\n");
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
    for (const json& c : r["controlRequests"])
        std::printf("  %-26s %s  %llu\n", c["name"].get<std::string>().c_str(),
                    c["code"].get<std::string>().c_str(),
                    static_cast<unsigned long long>(c["count"].get<std::uint64_t>()));
    std::printf("Panel ended: %s\n", r["panelEnded"].get<bool>() ? "yes" : "no");
    if (r.contains("svg")) std::printf("Picture: %s\n", r["svg"].get<std::string>().c_str());
}

int Run(const PanelArgs& args) {
    const Language* language = nullptr;
    for (const Language& l : kLanguages)
        if (args.language == l.code) language = &l;
    if (language == nullptr) {
        std::fprintf(stderr, "quillsim panel: --lang takes en, ja, de, fr, it, es, nl or pt\n");
        return 2;
    }
    std::vector<Action> actions;
    std::string error;
    if (!ParseActions(args.actions, &actions, &error)) {
        std::fprintf(
            stderr,
            "quillsim panel: %s (known: level=N, apply, revert, default, rate=HZ, device=SLOT, "
            "match, escape, wheel, wait=MS, close, yes, no, readme)\n",
            error.c_str());
        return 2;
    }

    Checks checks;
    json report = {{"devices", args.devices},
                   {"language", language->code},
                   {"languageId", Hex(language->id, 4)}};
    Session session(SessionOptions{});
    for (int port = 0; port < args.devices; ++port)
        checks.expect(kernel::NtSuccess(session.plug(port)),
                      "device " + std::to_string(port + 1) + " starts");
    sim::Machine& machine = session.machine();
    const std::vector<std::uint64_t> countsBefore = RequestCounts(machine);

    auto desktop = std::make_unique<sim::Desktop>(machine);
    desktop->setLanguage(language->id);
    sim::Process& process = machine.createProcess("Quillpanel.exe", false);
    const kernel::Handle thread =
        process.startThread("Quillpanel main", [] { panel::PanelMain(); });

    PanelDriver driver(*desktop, machine);
    json done = json::array();
    const bool opened = driver.open();
    checks.expect(opened, "the panel shows its dialog");
    if (opened) {
        for (const Action& a : actions) {
            std::string why;
            const bool ok = driver.perform(a, &why);
            json entry = {{"action", a.text}, {"done", ok}};
            if (!ok) entry["why"] = why;
            done.push_back(entry);
            checks.expect(ok, "action " + a.text + " was carried out");
        }
        report["dialog"] = DialogJson(driver.last());
        if (!args.svg.empty()) {
            std::ofstream file(args.svg, std::ios::binary | std::ios::trunc);
            file << DialogSvg(driver.last());
            file.close();
            checks.expect(static_cast<bool>(file), "the picture was written to " + args.svg);
            report["svg"] = args.svg;
        }
        checks.expect(driver.close(), "the dialog closes");
    }
    report["actions"] = done;
    const bool ended = process.waitAny({thread}, kWaitForPanelMs) == 0;
    checks.expect(ended, "the panel program ended");
    report["panelEnded"] = ended;

    json boxes = json::array();
    for (const sim::MessageBoxView& m : desktop->messageBoxHistory())
        boxes.push_back({{"text", m.text},
                         {"caption", m.caption},
                         {"icon", IconName(m.icon)},
                         {"buttons", m.buttons == ui::MessageButtons::YesNo ? "Yes/No" : "OK"},
                         {"answer", m.answer ? AnswerName(*m.answer) : "unanswered"}});
    report["messageBoxes"] = boxes;
    json opens = json::array();
    for (const sim::ShellOpenRecord& o : desktop->shellOpens())
        opens.push_back({{"path", o.path}, {"result", o.result}});
    report["shellOpens"] = opens;

    const std::vector<std::uint64_t> countsAfter = RequestCounts(machine);
    json requests = json::array();
    for (std::size_t i = 0; i < countsAfter.size(); ++i)
        if (countsAfter[i] != countsBefore[i])
            requests.push_back({{"name", kPanelCodes[i].name},
                                {"code", Hex(kPanelCodes[i].code, 8)},
                                {"count", countsAfter[i] - countsBefore[i]}});
    report["controlRequests"] = requests;

    if (ended) desktop.reset();  // a desktop outlives no program's thread
    session.end(checks);
    return EmitReport(report, checks, args.common.json, PrintText);
}

}  // namespace

void AddPanelCommand(CLI::App& app) {
    auto args = std::make_shared<PanelArgs>();
    CLI::App* cmd = app.add_subcommand("panel",
                                       "Runs the settings panel against the simulated machine, "
                                       "acts as a user and shows its dialog");
    cmd->add_option("--devices", args->devices,
                    "Interfaces to plug in (0 shows the no-device dialog)")
        ->check(CLI::Range(0, 4));
    cmd->add_option("--lang", args->language,
                    "The user's language: en, ja, de, fr, it, es, nl or pt");
    cmd->add_option("--actions", args->actions,
                    "Comma list: level=N (the slider's position, the driver's buffer level), "
                    "apply, revert, default, "
                    "rate=HZ, device=SLOT, match, escape, wheel, wait=MS, close, yes, no (answer "
                    "the open message "
                    "box), readme");
    cmd->add_option("--svg", args->svg,
                    "Draw the dialog, as it was after the actions, to this SVG file");
    cmd->add_flag("--json", args->common.json, "Print the report as JSON");
    cmd->callback([args] {
        const int status = Run(*args);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}

}  // namespace quill::tools
