// The user-mode registry calls: the same tree the kernel sees, texts in ANSI or as kept in
// UTF-16, Win32's answers for sizes, access and deleted keys, and the 32-bit view of a 32-bit
// program.
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sim/text.h"
#include "platform/sim/user_registry_view.h"
#include "platform/sim/user_state.h"
#include "platform/user/registry.h"
#include "user_mode_fixture.h"

namespace quill {
namespace {

using namespace user;
using testing::UserModeTest;

// Writes through the user-mode registry calls and reads the result from the other side, through
// the kernel calls or the machine's registry, and the other way round. The fixture's helpers use
// the same user-mode calls, so keys they create land in the view of the program under test.
// Handles are counted per process, and whoever gets one from create() has to close it. The 32-bit
// view is checked first as a plain mapping of paths and then through a 32-bit program.
constexpr char kClsidText[] = "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}";

class UserRegistryTest : public UserModeTest {
protected:
    // A failure is reported but does not stop the test; the key is returned either way. The caller
    // closes it.
    RegistryKey create(RegistryKey root, const char* path, std::uint32_t access = KEY_ALL_ACCESS) {
        RegistryKey key = 0;
        EXPECT_EQ(RegCreateKeyExA(root, path, access, &key, nullptr), ERROR_SUCCESS) << path;
        return key;
    }
    void setText(RegistryKey key, const char* name, const char* text) {
        // The size includes the terminator, so the stored text is complete when it is read back.
        EXPECT_EQ(RegSetValueExA(key, name, REG_SZ, text, static_cast<std::uint32_t>(std::strlen(text) + 1)),
                  ERROR_SUCCESS);
    }
    // Closes the key again at once, so asking leaves no handle behind to upset a later count of
    // open keys.
    bool exists(RegistryKey root, const char* path) {
        RegistryKey key = 0;
        if (RegOpenKeyExA(root, path, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    // Deletes parent\name and everything below it, the way an unregistration does.
    void deleteTree(RegistryKey parent, const char* name) {
        RegistryKey key = 0;
        ASSERT_EQ(RegOpenKeyExA(parent, name, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key), ERROR_SUCCESS);
        char sub[257];
        std::uint32_t chars = sizeof sub;
        // The index stays 0 because each pass deletes the first subkey and the next one moves up.
        // With A and B, deleting A puts B at index 0, and an index of 1 would skip it.
        while (RegEnumKeyExA(key, 0, sub, &chars) == ERROR_SUCCESS) {
            deleteTree(key, sub);
            // The call has replaced the capacity with the length of the name, so it must be set
            // again before the next name is read.
            chars = sizeof sub;
        }
        RegCloseKey(key);
        EXPECT_EQ(RegDeleteKeyA(parent, name), ERROR_SUCCESS) << name;
    }
};

TEST_F(UserRegistryTest, ValuesWrittenInAnsiAreTheKernelsAndTheOtherWayRound) {
    std::uint32_t disposition = 0;
    RegistryKey key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K", KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    setText(key, "CLSID", kClsidText);
    const std::uint32_t level = 7;
    EXPECT_EQ(RegSetValueExA(key, "Level", REG_DWORD, &level, 4), ERROR_SUCCESS);

    kernel::RegistryKey* kernelKey = nullptr;
    // HKEY_LOCAL_MACHINE is \Registry\Machine in the kernel's naming, so both paths lead to the
    // same key.
    ASSERT_EQ(kernel::RegistryOpenKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\ASIO\\QZ-7K", &kernelKey),
              kernel::STATUS_SUCCESS);
    char16_t text[64];
    std::size_t length = 0;
    EXPECT_EQ(kernel::RegistryQueryString(kernelKey, u"CLSID", text, 64, &length), kernel::STATUS_SUCCESS);
    EXPECT_EQ(sim::ToUtf8(text), kClsidText);
    std::uint32_t dword = 0;
    EXPECT_EQ(kernel::RegistryQueryDword(kernelKey, u"Level", &dword), kernel::STATUS_SUCCESS);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(kernel::RegistrySetString(kernelKey, u"Description", u"QZ-7K"), kernel::STATUS_SUCCESS);
    kernel::RegistryCloseKey(kernelKey);

    char answer[16];
    std::uint32_t bytes = sizeof answer;
    std::uint32_t type = 0;
    // The kernel wrote "Description"; the lower-case name finds it because value names are
    // compared without regard to case.
    EXPECT_EQ(RegQueryValueExA(key, "description", &type, answer, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Five characters and the terminator. The kernel set the text in UTF-16, but the ANSI query
    // counts the converted bytes.
    EXPECT_EQ(bytes, 6u) << "ANSI bytes with the terminator";
    EXPECT_STREQ(answer, "QZ-7K");
    RegCloseKey(key);

    // Key names ignore case as well, so the create call opens the key made above and says so in
    // the disposition.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\asio\\qz-7k", KEY_READ, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
}

TEST_F(UserRegistryTest, ClassesRootIsTheMachinesSoftwareClasses) {
    RegistryKey server = create(HKEY_CLASSES_ROOT, "CLSID\\{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}\\InprocServer32");
    // A null name sets the key's default value.
    setText(server, nullptr, "C:\\Windows\\system32\\Quillasio64.dll");
    RegCloseKey(server);
    std::u16string text;
    EXPECT_TRUE(machine().registry().getString(
        u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}\\InprocServer32", u"",
        &text));
    EXPECT_EQ(text, u"C:\\Windows\\system32\\Quillasio64.dll");
}

TEST_F(UserRegistryTest, QueriesAnswerSizesAsTheSystemDoes) {
    RegistryKey key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quill");
    setText(key, "Path", "C:\\Quill");  // 9 bytes with the terminator
    struct Case {
        const char* what;
        const char* name;
        bool withData;
        std::uint32_t capacity;
        std::uint32_t result;
        std::uint32_t bytes;
    };
    // The byte count goes in as the capacity and comes out as the size needed. A buffer of 8 bytes
    // is refused, yet the answer is still 9, so a caller can retry with the right size.
    for (const Case& c : {Case{"size only", "Path", false, 0, ERROR_SUCCESS, 9},
                          Case{"room for it", "Path", true, 9, ERROR_SUCCESS, 9},
                          Case{"one byte short", "Path", true, 8, ERROR_MORE_DATA, 9},
                          Case{"missing value", "Absent", true, 9, ERROR_FILE_NOT_FOUND, 9}}) {
        char data[16] = {};
        std::uint32_t bytes = c.capacity;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, c.withData ? data : nullptr, &bytes), c.result) << c.what;
        // For a value that does not exist, the count that comes back is left unchecked.
        if (c.result != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(bytes, c.bytes) << c.what;
        }
        if (c.result == ERROR_SUCCESS && c.withData) {
            EXPECT_STREQ(data, "C:\\Quill") << c.what;
        }
    }
    RegCloseKey(key);
}

TEST_F(UserRegistryTest, TheWideQueryReadsTextsAsTheRegistryKeepsThem) {
    const std::u16string text = u"C:\\Programme\\\u00dcberall \u65e5\u672c \u00a9";
    machine().registry().setString(u"\\Registry\\Machine\\SOFTWARE\\Quill", u"Folder", text);
    RegistryKey key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quill", KEY_READ, &key), ERROR_SUCCESS);
    // The text has 25 UTF-16 units; with the terminator that makes 26 units, or 52 bytes.
    const auto kept = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"folder", &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(bytes, kept) << "UTF-16 bytes with the terminator";
    char16_t wide[64] = {};
    // One byte short, 51 of 52. The refused call writes 52 back into bytes, and the next query
    // relies on that as its capacity.
    bytes = kept - 1;
    EXPECT_EQ(RegQueryValueExW(key, u"Folder", nullptr, wide, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, kept);
    EXPECT_EQ(RegQueryValueExW(key, u"Folder", nullptr, wide, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), text);
    EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, wide, &bytes), ERROR_FILE_NOT_FOUND);
    // The ANSI query answers in Latin-1, with '?' for what Latin-1 lacks.
    char ansi[64] = {};
    bytes = sizeof ansi;
    EXPECT_EQ(RegQueryValueExA(key, "Folder", nullptr, ansi, &bytes), ERROR_SUCCESS);
    // The literal is split after \xdc because a hex escape takes in every hex digit that follows,
    // and the b and e of "berall" are such digits. The two question marks stand for the two
    // Japanese characters.
    EXPECT_STREQ(ansi, "C:\\Programme\\\xdc" "berall ?? \xa9");
    RegCloseKey(key);
}

TEST_F(UserRegistryTest, EachCallNeedsItsAccessRight) {
    // The key and its value are made with full access first, so that a refusal below comes from
    // the handle's rights and not from an absent value.
    RegistryKey writable = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quill");
    setText(writable, "Name", "x");
    RegCloseKey(writable);
    struct Case {
        std::uint32_t access;
        std::uint32_t query, set, enumerate, create;
    };
    // The order of the cases matters. KEY_READ may enumerate but finds no subkey yet, hence
    // ERROR_NO_MORE_ITEMS. The KEY_CREATE_SUB_KEY case then creates "Child", which is what
    // KEY_ALL_ACCESS finds when it enumerates.
    for (const Case& c : {Case{KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_NO_MORE_ITEMS, ERROR_ACCESS_DENIED},
                          Case{KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
                               ERROR_ACCESS_DENIED},
                          Case{KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                               ERROR_SUCCESS},
                          Case{KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS}}) {
        RegistryKey key = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quill", c.access, &key), ERROR_SUCCESS);
        char data[8];
        std::uint32_t bytes = sizeof data;
        EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, data, &bytes), c.query) << c.access;
        EXPECT_EQ(RegSetValueExA(key, "Name", REG_SZ, "y", 2), c.set) << c.access;
        std::uint32_t chars = sizeof data;
        EXPECT_EQ(RegEnumKeyExA(key, 0, data, &chars), c.enumerate) << c.access;
        RegistryKey child = 0;
        EXPECT_EQ(RegCreateKeyExA(key, "Child", KEY_READ, &child, nullptr), c.create) << c.access;
        // A refused create leaves child at 0, and then there is nothing to close.
        if (child != 0) RegCloseKey(child);
        RegCloseKey(key);
    }
}

TEST_F(UserRegistryTest, SubkeysEnumerateInNameOrderAndOnlyLeavesAreDeleted) {
    RegistryKey root = create(HKEY_CLASSES_ROOT, "CLSID\\{X}");
    // Creating "Alpha\Deep" also creates Alpha on the way. Only Alpha is a direct subkey of root,
    // and it now has a subkey of its own, which the refused delete below needs.
    for (const char* name : {"InprocServer32", "beta", "Alpha\\Deep"}) RegCloseKey(create(root, name));
    std::vector<std::string> names;
    char name[16];
    std::uint32_t chars = sizeof name;
    for (std::uint32_t i = 0; RegEnumKeyExA(root, i, name, &chars) == ERROR_SUCCESS; ++i) {
        // On success chars holds the length without the terminator, so it gives the string's exact
        // size.
        names.emplace_back(name, chars);
        chars = sizeof name;
    }
    // The order ignores case. By character codes "InprocServer32" would come before "beta", since
    // capitals sort first.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "InprocServer32"}));
    chars = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(root, 3, name, &chars), ERROR_NO_MORE_ITEMS);
    chars = 14;  // "InprocServer32" needs 15 with its terminator
    // Index 2 does exist, so the answer is about the room for the name and not about the end of
    // the list.
    EXPECT_EQ(RegEnumKeyExA(root, 2, name, &chars), ERROR_MORE_DATA);

    EXPECT_EQ(RegDeleteKeyA(root, "Alpha"), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(RegDeleteKeyA(root, "Missing"), ERROR_FILE_NOT_FOUND);
    // root is still open here on purpose: the key is deleted under it, through a second handle
    // that deleteTree opens.
    deleteTree(HKEY_CLASSES_ROOT, "CLSID\\{X}");
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, "CLSID\\{X}"));
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, "CLSID"));

    EXPECT_EQ(RegSetValueExA(root, "Name", REG_SZ, "x", 2), ERROR_KEY_DELETED) << "a handle to a deleted key";
    // The handle outlives its key and still has to be closed, once; the second close finds it
    // gone.
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(root), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "roots need no closing";
    // Every handle opened in this test has been closed, including those inside the helpers, and
    // the predefined roots do not count as open keys.
    EXPECT_EQ(process().user().keys().count(), 0u);
}

TEST(UserRegistryViewTest, A32BitProgramsSoftwareKeysLieInWow6432Node) {
    struct Case {
        const char16_t* path;
        const char16_t* view32;
    };
    // The node goes in after SOFTWARE, or after SOFTWARE\Classes when the path goes on below it.
    // Paths that end at either one, that already name the node in any case, or that lie outside
    // SOFTWARE stay as they are.
    for (const Case& c : {
             Case{u"SOFTWARE\\ASIO\\QZ-7K", u"SOFTWARE\\WOW6432Node\\ASIO\\QZ-7K"},
             Case{u"SOFTWARE\\Classes\\CLSID\\{X}", u"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{X}"},
             Case{u"software\\classes", u"software\\classes"},
             Case{u"SOFTWARE", u"SOFTWARE"},
             Case{u"SOFTWARE\\WOW6432Node\\ASIO", u"SOFTWARE\\WOW6432Node\\ASIO"},
             Case{u"SOFTWARE\\Classes\\Wow6432Node\\CLSID", u"SOFTWARE\\Classes\\Wow6432Node\\CLSID"},
             Case{u"SYSTEM\\CurrentControlSet\\Services\\Quilldrv", u"SYSTEM\\CurrentControlSet\\Services\\Quilldrv"},
         }) {
        // A 64-bit program's path only gets the machine prefix.
        EXPECT_EQ(sim::UserRegistryPath(false, c.path), std::u16string(u"\\Registry\\Machine\\") + c.path)
            << sim::ToUtf8(c.path);
        EXPECT_EQ(sim::UserRegistryPath(true, c.path), std::u16string(u"\\Registry\\Machine\\") + c.view32)
            << sim::ToUtf8(c.path);
    }
}

class UserRegistry32BitTest : public UserRegistryTest {
protected:
    bool is32Bit() const override { return true; }
};

TEST_F(UserRegistry32BitTest, A32BitProgramWritesAndReadsItsOwnView) {
    RegistryKey key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K");
    setText(key, "CLSID", kClsidText);
    RegCloseKey(key);
    key = create(HKEY_CLASSES_ROOT, "CLSID\\{X}");
    RegCloseKey(key);
    std::u16string text;
    // Both checks are needed: the value is found under WOW6432Node, and it is absent at the plain
    // path, so the write was redirected and not made twice.
    EXPECT_TRUE(machine().registry().getString(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO\\QZ-7K", u"CLSID",
                                               &text));
    EXPECT_FALSE(machine().registry().getString(u"\\Registry\\Machine\\SOFTWARE\\ASIO\\QZ-7K", u"CLSID", &text));
    std::shared_ptr<sim::RegistryNode> node;
    // The classes root has its own node, below Classes and not directly below SOFTWARE.
    EXPECT_EQ(machine().registry().open(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{X}",
                                        false, &node),
              kernel::STATUS_SUCCESS);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K")) << "the program finds its own keys";
    // Opening, enumerating and deleting go through the same view, so the program can remove its
    // keys by the paths it created them with.
    deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO"));
}

}  // namespace
}  // namespace quill
