// The user-mode registry calls in the simulated machine, on behalf of the calling thread's
// process and in its view of the registry.
#include <cstring>

#include "platform/sim/ansi_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/sim/user_registry_view.h"
#include "platform/sim/user_state.h"
#include "platform/user/handle.h"
#include "platform/user/registry.h"

namespace quill::user {

using namespace kernel;
using sim::OpenUserKey;

namespace {

// The members are initialised in the order they are declared, so machine has to stay above
// process, which is read from it.
struct Caller {
    sim::Machine& machine = sim::Machine::Current();
    sim::Process& process = machine.currentProcess();
};

// The key a handle names: a root (reached without a node) or a key the process opened.
bool Resolve(Caller& c, RegistryKey key, OpenUserKey* open) {
    // Roots are answered before the handle table is asked, since they are constants that no open
    // call put there. Their paths are relative to \Registry\Machine, and they carry full access
    // because no open call ever named a mask for them.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
        open->path = key == HKEY_CLASSES_ROOT ? u"SOFTWARE\\Classes" : u"";
        open->node = nullptr;
        open->access = KEY_ALL_ACCESS;
        return true;
    }
    return c.process.user().keys().lookup(key, open);
}

// The key's node; a root's is looked up on use.
std::shared_ptr<sim::RegistryNode> NodeOf(Caller& c, const OpenUserKey& open) {
    if (open.node) return open.node;
    std::shared_ptr<sim::RegistryNode> node;
    (void)c.machine.registry().open(nullptr, sim::UserRegistryPath(c.process.is32Bit(), open.path), false, &node);
    return node;
}

// base\sub as the program named it; false for a sub-path that starts with a separator.
bool Join(const std::u16string& base, const char* subKey, std::u16string* path) {
    // A null sub-key counts as an empty one, which gives the base itself. With base
    // "SOFTWARE\Classes", "CLSID" gives "SOFTWARE\Classes\CLSID"; with the empty base of
    // HKEY_LOCAL_MACHINE no separator is put in front.
    const std::u16string sub = sim::AnsiToUtf16(subKey != nullptr ? subKey : "");
    if (!sub.empty() && sub.front() == u'\\') return false;
    *path = base.empty() || sub.empty() ? base + sub : base + u"\\" + sub;
    return true;
}

std::uint32_t ErrorOf(NtStatus status) {
    // The registry answers an operation on a deleted key with an invalid handle.
    if (status == STATUS_INVALID_HANDLE) return ERROR_KEY_DELETED;
    return sim::UserErrorFromStatus(status);
}

// Shared by open and create. The handle stores the path as the program named it, not the
// redirected one, because UserRegistryPath is applied afresh whenever a path is joined onto the
// key. Storing the absolute path would make later sub-key opens redirect something that is no
// longer relative to the machine root.
std::uint32_t OpenKey(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result, bool create,
                     std::uint32_t* disposition) {
    if (result == nullptr || (create && subKey == nullptr)) return ERROR_INVALID_PARAMETER;
    *result = 0;
    Caller c;
    OpenUserKey base;
    if (!Resolve(c, key, &base)) return ERROR_INVALID_HANDLE;
    // What follows finds the key by path, so without this check a handle to a deleted key could
    // reach a new key of the same name. Roots have no node and skip it.
    if (base.node && !c.machine.registry().exists(base.node)) return ERROR_KEY_DELETED;
    OpenUserKey opened;
    if (!Join(base.path, subKey, &opened.path)) return ERROR_INVALID_NAME;
    opened.access = access;
    const std::u16string where = sim::UserRegistryPath(c.process.is32Bit(), opened.path);
    sim::Registry& registry = c.machine.registry();
    // The first attempt never creates, so an existing key opens without the right to create
    // sub-keys; that right is demanded only once the key proves missing.
    NtStatus status = registry.open(nullptr, where, false, &opened.node);
    bool created = false;
    if (create && status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // Creating a key needs the right to create below the key it starts from.
        if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        // Only this second open can set created, so a key found by the first one is reported as
        // REG_OPENED_EXISTING_KEY.
        status = registry.open(nullptr, where, true, &opened.node, &created);
    }
    if (!NtSuccess(status)) return ErrorOf(status);
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = c.process.user().keys().insert(std::move(opened));
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t RegOpenKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result) {
    return OpenKey(key, subKey, access, result, false, nullptr);
}

std::uint32_t RegCreateKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result,
                             std::uint32_t* disposition) {
    return OpenKey(key, subKey, access, result, true, disposition);
}

std::uint32_t RegCloseKey(RegistryKey key) {
    // Roots are not in the process's table, so closing one succeeds without touching it.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    Caller c;
    return c.process.user().keys().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

std::uint32_t RegDeleteKeyA(RegistryKey key, const char* subKey) {
    // An empty sub-key would join to the base path and delete the key the handle itself names.
    if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
    Caller c;
    OpenUserKey base;
    if (!Resolve(c, key, &base)) return ERROR_INVALID_HANDLE;
    std::u16string path;
    if (!Join(base.path, subKey, &path)) return ERROR_INVALID_NAME;
    // Deletion goes by path and redirects it as opening does, so a 32-bit program deletes the same
    // key that it would open under that name.
    const NtStatus status = c.machine.registry().removeLeaf(sim::UserRegistryPath(c.process.is32Bit(), path));
    if (status == sim::STATUS_CANNOT_DELETE) return ERROR_ACCESS_DENIED;
    return ErrorOf(status);
}

std::uint32_t RegEnumKeyExA(RegistryKey key, std::uint32_t index, char* name, std::uint32_t* nameChars) {
    if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
    Caller c;
    OpenUserKey open;
    if (!Resolve(c, key, &open)) return ERROR_INVALID_HANDLE;
    if ((open.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    std::u16string subkey;
    const NtStatus status = c.machine.registry().subkeyName(NodeOf(c, open), index, &subkey);
    if (status == sim::STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
    if (!NtSuccess(status)) return ErrorOf(status);
    const std::string text = sim::Utf16ToAnsi(subkey);
    // On input nameChars counts the terminator, on success it does not: "CLSID" needs room for 6
    // and reports 5. When the room is too small, both name and count are left as they were.
    if (text.size() + 1 > *nameChars) return ERROR_MORE_DATA;
    std::memcpy(name, text.c_str(), text.size() + 1);
    *nameChars = static_cast<std::uint32_t>(text.size());
    return ERROR_SUCCESS;
}

std::uint32_t RegSetValueExA(RegistryKey key, const char* name, std::uint32_t type, const void* data,
                            std::uint32_t bytes) {
    if (data == nullptr && bytes != 0) return ERROR_INVALID_PARAMETER;
    Caller c;
    OpenUserKey open;
    if (!Resolve(c, key, &open)) return ERROR_INVALID_HANDLE;
    if ((open.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    const auto* raw = static_cast<const std::uint8_t*>(data);
    // Null data with zero bytes gets past the check above and gives an empty value.
    std::vector<std::uint8_t> stored(raw, raw + bytes);
    if (type == REG_SZ) {
        // The registry keeps texts in UTF-16.
        const std::u16string text = sim::AnsiToUtf16(std::string_view(static_cast<const char*>(data), bytes));
        // Each UTF-16 unit takes two bytes, low byte first whatever the host's byte order: u'A'
        // (0x0041) is stored as 41 00. QueryValue reassembles units in the same order.
        stored.assign(text.size() * 2, 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            stored[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
            stored[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
        }
    }
    return ErrorOf(c.machine.registry().setValue(NodeOf(c, open), sim::AnsiToUtf16(name != nullptr ? name : ""), type,
                                                 std::move(stored)));
}

namespace {

// Both queries: texts come back in UTF-16 as kept, or in ANSI.
std::uint32_t QueryValue(RegistryKey key, std::u16string_view name, bool wide, std::uint32_t* type, void* data,
                         std::uint32_t* bytes) {
    if (data != nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
    Caller c;
    OpenUserKey open;
    if (!Resolve(c, key, &open)) return ERROR_INVALID_HANDLE;
    if ((open.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    sim::RegistryValue value;
    const NtStatus status = c.machine.registry().queryValue(NodeOf(c, open), std::u16string(name), &value);
    if (!NtSuccess(status)) return ErrorOf(status);
    std::vector<std::uint8_t> answer = value.data;
    if (value.type == REG_SZ && !wide) {
        std::u16string text;
        // The bound i + 1 drops an odd last byte instead of reading past the end: 5 stored bytes
        // give 2 units.
        for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
            text += static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
        const std::string ansi = sim::Utf16ToAnsi(text);
        answer.assign(ansi.begin(), ansi.end());
    }
    if (type != nullptr) *type = value.type;
    // Taken after the conversion, so an ANSI caller is told the size of the ANSI text, not of the
    // stored UTF-16.
    const auto size = static_cast<std::uint32_t>(answer.size());
    // Without bytes there is no data either, as checked at the top, so this caller only wanted the
    // type or to know that the value exists.
    if (bytes == nullptr) return ERROR_SUCCESS;
    // Too small a buffer gets the needed size and no partial data. With null data the size is
    // reported as success, so a program can ask first and allocate after.
    if (data != nullptr && *bytes < size) {
        *bytes = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && size != 0) std::memcpy(data, answer.data(), size);
    *bytes = size;
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t RegQueryValueExA(RegistryKey key, const char* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes) {
    // The converted name is a temporary that lives until the call returns, long enough for the
    // view QueryValue takes.
    return QueryValue(key, sim::AnsiToUtf16(name != nullptr ? name : ""), false, type, data, bytes);
}

std::uint32_t RegQueryValueExW(RegistryKey key, const char16_t* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes) {
    return QueryValue(key, name != nullptr ? name : u"", true, type, data, bytes);
}

}  // namespace quill::user
