// The driver loaded on a simulated machine with virtual QZ-7Ks to plug, a desktop, and the
// panel running as its own program "Quillpanel.exe", driven through the desktop as a user.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/panel_app.h"
#include "platform/sim/ui/desktop.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "tests/driver/driver_fixture.h"

namespace quill::testing {

// Base for tests that run the whole panel program. The panel works on its own simulated thread
// beside the test, so a test acts through the desktop, waits, and then takes a fresh snapshot to
// look at. Panels started here must have ended before the machine is torn down.
class PanelTest : public DriverTest {
protected:
    static constexpr const char* kTitle = "QZ-7K Driver Settings";
    // The key setSharedText writes to. A "version" value stored here, such as "Ver.1.0.0", turns
    // up in the dialog's version line.
    static constexpr const char16_t* kSharedKey =
        u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5D0E3B21-7C44-4f0a-9E13-2A6B8C4F7D01}\\QLID0042";

    // The base comes first because the desktop is built on the machine it creates.
    void SetUp() override {
        DriverTest::SetUp();
        desktop_ = std::make_unique<sim::Desktop>(machine());
        panel::RegisterPanelStrings();
    }
    void TearDown() override {
        // ADD_FAILURE does not return, so teardown still goes on to shut the machine down and then
        // release the desktop before the machine it was built on.
        if (!allPanelsEnded()) {
            ADD_FAILURE() << "a panel was still running";
            machine().shutdown();
        }
        desktop_.reset();
        DriverTest::TearDown();
    }

    sim::Desktop& desktop() { return *desktop_; }

    // The process is only pointed to, not owned. The thread handle is used together with it, since
    // ended() waits through that same process.
    struct Panel {
        sim::Process* process = nullptr;
        kernel::Handle thread = 0;
    };
    // Starts the panel program, as the user or the ASIO driver does.
    Panel startPanel() {
        sim::Process& process = machine().createProcess("Quillpanel.exe", false);
        panels_.push_back({&process, process.startThread("Quillpanel main", [] { panel::PanelMain(); })});
        return panels_.back();
    }
    // Zero is the index of the one handle waited for, so any other result, such as a timeout,
    // counts as not ended.
    bool ended(const Panel& panel) { return panel.process->waitAny({panel.thread}, 10'000) == 0; }

    // Starts the panel and waits for its settings dialog.
    sim::DialogView openSettings() {
        // The view returned is a snapshot from the moment of opening. Its id stays useful, but
        // later state has to be read through current() or control(). The checks are EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        startPanel();
        std::optional<sim::DialogView> view = desktop().waitForDialog(kTitle);
        EXPECT_TRUE(view.has_value());
        EXPECT_EQ(view ? view->templateId : 0, 187);
        return view.value_or(sim::DialogView{});
    }
    sim::DialogView current(std::uint64_t dialog) { return desktop().dialog(dialog).value_or(sim::DialogView{}); }
    sim::ControlView control(std::uint64_t dialog, int id) {
        // The local view keeps the found control alive until it is copied out. An unknown id or an
        // ended dialog gives a default control instead of a null pointer.
        const sim::DialogView view = current(dialog);
        const sim::ControlView* c = view.control(id);
        return c != nullptr ? *c : sim::ControlView{};
    }
    std::vector<std::string> rows(std::uint64_t dialog, int id) {
        std::vector<std::string> texts;
        for (const sim::ListRowView& row : control(dialog, id).rows) texts.push_back(row.text);
        return texts;
    }
    std::string selectedRow(std::uint64_t dialog, int id) {
        const sim::ControlView c = control(dialog, id);
        return c.selection >= 0 && c.selection < static_cast<int>(c.rows.size())
                   ? c.rows[static_cast<std::size_t>(c.selection)].text
                   : std::string("<none>");
    }
    // Lets the refresh timer run a few times.
    void refresh() {
        // The sleep lets the timer fire and the idle wait lets its work finish. A failed ASSERT
        // leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(machine().sleepForMs(1000));
        ASSERT_TRUE(desktop().waitUntilIdle());
    }
    // Presses Close (answering no question) and waits for the program to end.
    void closePanel(std::uint64_t dialog) {
        // If closing raises a message box, the test must have set a default answer beforehand, or
        // the wait below fails.
        ASSERT_TRUE(desktop().click(dialog, 1));
        ASSERT_TRUE(desktop().waitForEnd(dialog));
        ASSERT_TRUE(allPanelsEnded());
    }
    bool allPanelsEnded() {
        for (const Panel& p : panels_)
            if (!ended(p)) return false;
        return true;
    }
    std::vector<sim::MessageBoxView> messages() { return desktop().messageBoxHistory(); }

    // What the test's own program asks of control device `number` (1..4).
    std::vector<std::uint8_t> ask(int number, std::uint32_t code, std::uint32_t size,
                                  std::uint32_t wordAt4 = 0) {
        // The same buffer carries the request in and the answer out. It must hold at least 8
        // bytes, because the argument goes into bytes 4 to 7: a rate of 96000 is sent as four zero
        // bytes followed by that number.
        std::vector<std::uint8_t> record(size, 0);
        std::memcpy(record.data() + 4, &wordAt4, 4);
        const user::Handle h = open(number);
        EXPECT_NE(h, user::kInvalidHandle);
        EXPECT_TRUE(request(h, code, record)) << std::hex << code;
        close(h);
        return record;
    }
    ProfileSettings driverSettings(int number = 1) {
        const std::vector<std::uint8_t> record = ask(number, IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes);
        ProfileSettings s;
        std::memcpy(&s, record.data(), sizeof s);
        return s;
    }
    void setDriverSettings(const ProfileSettings& s, int number = 1) {
        std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
        std::memcpy(record.data(), &s, sizeof s);
        const user::Handle h = open(number);
        ASSERT_TRUE(request(h, IOCTL_QDRV_SET_SETTINGS, record));
        close(h);
    }
    // Reads the record first so that the other fields keep their values. Level 4 gives midiInLite
    // 1 and level 5 gives 0. That field counts in the comparison behind Close, so a pair that does
    // not match could look like an edit.
    void setDriverLevel(std::int32_t level) {
        ProfileSettings s = driverSettings();
        s.bufferLevel = level;
        s.midiInLite = level <= 4 ? 1 : 0;  // as the panel writes it
        setDriverSettings(s);
    }
    void setDeviceRate(std::uint32_t rate, int number = 1) { ask(number, IOCTL_QDRV_SET_SAMPLE_RATE, 8, rate); }
    std::uint32_t selectedRate(int number = 1) {
        return Word(ask(number, IOCTL_QDRV_GET_SELECTED_RATE, kRateRecordBytes), 4);
    }

    void setSharedText(const char16_t* name, const char16_t* text) {
        machine().registry().setString(kSharedKey, name, text);
    }

private:
    std::unique_ptr<sim::Desktop> desktop_;
    std::vector<Panel> panels_;
};

}  // namespace quill::testing
