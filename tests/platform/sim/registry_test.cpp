// Registry paths, value types, the user-mode views and saving to a file.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/sim/text.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// The tests write keys and values through the kernel routines or the simulator's registry object,
// then read them back by a different route: another spelling, an open parent key, a user-mode view
// or a saved file. Failing calls are checked for what they leave behind as well as for their
// status. Keys opened through the kernel routines are closed again by the test that opened them.
constexpr const char16_t* kService = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv";

class RegistryTest : public SimTest {
protected:
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the test is marked failed but goes on. The caller closes the key.
    RegistryKey* create(const char16_t* path, RegistryKey* parent = nullptr) {
        RegistryKey* key = nullptr;
        EXPECT_EQ(RegistryCreateKey(parent, path, &key), STATUS_SUCCESS);
        return key;
    }
    std::string file(const char* name) { return ::testing::TempDir() + name; }
};

TEST_F(RegistryTest, PathsResolveWithoutCaseAbsoluteOrBelowAnOpenKey) {
    bool created = false;
    RegistryKey* service = nullptr;
    ASSERT_EQ(RegistryCreateKey(nullptr, kService, &service, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    // Parameters does not exist yet under the new service key, so one call has to create both
    // levels.
    RegistryKey* params = create(u"Parameters\\Common", service);
    EXPECT_EQ(RegistrySetDword(params, u"BufferLevel", 5), STATUS_SUCCESS);
    RegistryCloseKey(params);

    RegistryKey* again = nullptr;
    // Reaches the key made relative to service by an absolute path in other letter case; the value
    // name below differs in case as well.
    ASSERT_EQ(RegistryOpenKey(nullptr, u"\\REGISTRY\\machine\\system\\CurrentControlSet\\SERVICES\\quilldrv\\parameters\\COMMON", &again),
              STATUS_SUCCESS);
    std::uint32_t level = 0;
    EXPECT_EQ(RegistryQueryDword(again, u"bufferlevel", &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 5u);
    RegistryCloseKey(again);

    struct Case {
        RegistryKey* parent;
        const char16_t* path;
        NtStatus status;
    };
    // In order: an absolute path without its leading backslash, an empty name between two
    // backslashes, a root that is not there, and a missing key below an open parent. The first two
    // are malformed, the others only absent.
    for (const Case& c : {Case{nullptr, u"Registry\\Machine", STATUS_OBJECT_NAME_INVALID},
                          Case{nullptr, u"\\Registry\\Machine\\\\SYSTEM", STATUS_OBJECT_NAME_INVALID},
                          Case{nullptr, u"\\Registry\\User\\X", STATUS_OBJECT_NAME_NOT_FOUND},
                          Case{service, u"Missing", STATUS_OBJECT_NAME_NOT_FOUND}}) {
        // A non-null start value, not dereferenced, so that the null check proves the failing call
        // cleared the pointer.
        RegistryKey* key = reinterpret_cast<RegistryKey*>(1);
        EXPECT_EQ(RegistryOpenKey(c.parent, c.path, &key), c.status) << sim::ToUtf8(c.path);
        EXPECT_EQ(key, nullptr);
    }
    // Closed only now because the last case uses it as its parent.
    RegistryCloseKey(service);
}

TEST_F(RegistryTest, ValuesAreTypedAndTextsNeedRoomForTheTerminator) {
    RegistryKey* key = create(kService);
    ASSERT_EQ(RegistrySetString(key, u"InfPath", u"oem7.inf"), STATUS_SUCCESS);
    ASSERT_EQ(RegistrySetDword(key, u"Start", 3), STATUS_SUCCESS);
    std::uint32_t dword = 0;
    // Exactly enough for "oem7.inf": eight characters and the terminator.
    char16_t text[9];
    std::size_t length = 0;
    EXPECT_EQ(RegistryQueryDword(key, u"InfPath", &dword), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(RegistryQueryString(key, u"Start", text, 9, &length), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(RegistryQueryDword(key, u"Absent", &dword), STATUS_OBJECT_NAME_NOT_FOUND);
    // Eight units would hold the characters but not the terminator, so the call fails. It still
    // reports a length of 8, which excludes the terminator; a caller needs length + 1 units.
    EXPECT_EQ(RegistryQueryString(key, u"InfPath", text, 8, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(RegistryQueryString(key, u"InfPath", text, 9, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"oem7.inf");
    RegistryCloseKey(key);
}

TEST_F(RegistryTest, UserViewsMapOntoTheMachineHive) {
    auto& reg = machine().registry();
    // Written through the classes view and read back below SOFTWARE\Classes of the machine hive,
    // which shows that the view is only another path to the same keys.
    reg.setString(sim::Registry::viewPath(sim::RegistryView::ClassesRoot, u"CLSID\\{X}"), u"", u"QZ-7K");
    reg.setString(sim::Registry::viewPath(sim::RegistryView::LocalMachine, u"SOFTWARE\\ASIO\\QZ-7K"), u"Description", u"QZ-7K");
    std::u16string text;
    EXPECT_TRUE(reg.getString(u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{X}", u"", &text));
    EXPECT_EQ(text, u"QZ-7K");
    EXPECT_TRUE(reg.getString(u"\\Registry\\Machine\\Software\\Asio\\qz-7k", u"DESCRIPTION", &text));
    // The removed key still has the subkey QZ-7K, so this covers removal of a whole subtree; the
    // value below it must be gone afterwards.
    EXPECT_EQ(reg.remove(u"\\Registry\\Machine\\SOFTWARE\\ASIO"), STATUS_SUCCESS);
    EXPECT_FALSE(reg.getString(u"\\Registry\\Machine\\SOFTWARE\\ASIO\\QZ-7K", u"Description", &text));
}

TEST_F(RegistryTest, SavedRegistryLoadsBackAndABadFileChangesNothing) {
    auto& reg = machine().registry();
    // The largest 32-bit value shows up any loss of width or sign on the way through the file.
    reg.setDword(kService, u"Level", 0xFFFFFFFF);
    reg.setString(kService, u"Name", u"Quill \u00e9\u4e2d");
    RegistryKey* key = create(kService);
    std::shared_ptr<sim::RegistryNode> node;
    reg.open(nullptr, kService, false, &node);
    // The leading zero byte and the 255 check that binary data is neither cut at a zero nor
    // changed as text.
    reg.setValue(node, u"Blob", sim::REG_BINARY, {0, 1, 255});
    RegistryCloseKey(key);
    std::string error;
    ASSERT_TRUE(reg.save(file("quill-reg.json"), &error)) << error;

    // A separate registry, so whatever it returns after the load can only have come from the file.
    sim::Registry fresh;
    ASSERT_TRUE(fresh.load(file("quill-reg.json"), &error)) << error;
    std::uint32_t level = 0;
    std::u16string name;
    EXPECT_TRUE(fresh.getDword(kService, u"level", &level));
    EXPECT_EQ(level, 0xFFFFFFFFu);
    EXPECT_TRUE(fresh.getString(kService, u"Name", &name));
    EXPECT_EQ(name, u"Quill \u00e9\u4e2d");
    sim::RegistryValue blob;
    std::shared_ptr<sim::RegistryNode> freshNode;
    fresh.open(nullptr, kService, false, &freshNode);
    ASSERT_EQ(fresh.queryValue(freshNode, u"Blob", &blob), STATUS_SUCCESS);
    EXPECT_EQ(blob.data, (std::vector<std::uint8_t>{0, 1, 255}));

    // Each text fails at a later stage: no JSON at all, a wrong format name, a number one above
    // the 32-bit maximum of 4294967295, and a good key followed by one under a root that is not
    // accepted. The last one catches a loader that applies keys as it reads them, since A would
    // then remain.
    const char* bad[] = {
        "not json",
        R"({"format":"other","keys":{}})",
        R"({"format":"quill-registry","keys":{"\\Registry\\Machine\\A":[{"name":"v","type":"REG_DWORD","data":4294967296}]}})",
        R"({"format":"quill-registry","keys":{"\\Registry\\Machine\\A":[{"name":"v","type":"REG_SZ","data":"x"}],"\\Registry\\User\\B":[]}})",
    };
    for (const char* text : bad) {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before load reads it.
        std::ofstream(file("quill-bad.json")) << text;
        EXPECT_FALSE(fresh.load(file("quill-bad.json"), &error)) << text;
        EXPECT_FALSE(error.empty());
        std::shared_ptr<sim::RegistryNode> probe;
        EXPECT_EQ(fresh.open(nullptr, u"\\Registry\\Machine\\A", false, &probe), STATUS_OBJECT_NAME_NOT_FOUND)
            << "a rejected file leaves the registry as it was";
    }
    EXPECT_FALSE(fresh.load(file("quill-missing.json"), &error));
    std::remove(file("quill-reg.json").c_str());
    std::remove(file("quill-bad.json").c_str());
}

}  // namespace
}  // namespace quill
