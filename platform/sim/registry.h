// The simulated registry: an in-memory tree of keys with typed values, reached by kernel
// code through "\Registry\Machine\..." paths and by user mode through the HKLM and HKCR
// views; it can be saved to and loaded from a JSON file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/status.h"

namespace quill::sim {

// Statuses of the registry's own.
inline constexpr kernel::NtStatus STATUS_NO_MORE_ENTRIES = kernel::MakeStatus(0x8000001A);
inline constexpr kernel::NtStatus STATUS_CANNOT_DELETE = kernel::MakeStatus(0xC0000121);

enum RegistryType : std::uint32_t { REG_NONE = 0, REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

struct RegistryValue {
    std::u16string name;  // as written; empty for the default value
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct RegistryNode {
    std::u16string name;
    std::map<std::u16string, std::shared_ptr<RegistryNode>> children;  // by folded name
    std::map<std::u16string, RegistryValue> values;                    // by folded name
    bool deleted = false;
};

// The user-mode roots.
enum class RegistryView { LocalMachine, ClassesRoot };

class Registry {
public:
    static constexpr const char16_t* kMachineRoot = u"\\Registry\\Machine";

    Registry();

    // Opens (create = false) or creates a key. path is absolute when base is null, else
    // relative to base. Fails with STATUS_OBJECT_NAME_INVALID for a malformed path,
    // STATUS_OBJECT_NAME_NOT_FOUND for a missing key.
    kernel::NtStatus open(const std::shared_ptr<RegistryNode>& base, std::u16string_view path,
                          bool create, std::shared_ptr<RegistryNode>* key, bool* created = nullptr);
    // The absolute path of a user-mode root plus a sub-path.
    static std::u16string viewPath(RegistryView view, std::u16string_view subPath);
    // Deletes a key and everything below it; open handles to it see it gone.
    kernel::NtStatus remove(std::u16string_view absolutePath);
    // Deletes a key that has no subkeys; STATUS_CANNOT_DELETE if it has some.
    kernel::NtStatus removeLeaf(std::u16string_view absolutePath);
    // The name of the index-th subkey in name order (letter case aside); STATUS_NO_MORE_ENTRIES
    // past the last one, STATUS_INVALID_HANDLE for a deleted key.
    kernel::NtStatus subkeyName(const std::shared_ptr<RegistryNode>& key, std::size_t index,
                                std::u16string* name) const;
    // False once the key has been deleted.
    bool exists(const std::shared_ptr<RegistryNode>& key) const;

    kernel::NtStatus setValue(const std::shared_ptr<RegistryNode>& key, std::u16string_view name,
                              std::uint32_t type, std::vector<std::uint8_t> data);
    kernel::NtStatus queryValue(const std::shared_ptr<RegistryNode>& key, std::u16string_view name,
                                RegistryValue* value) const;

    // Typed conveniences for the machine's own set-up and for tests (absolute paths).
    void setDword(std::u16string_view path, std::u16string_view name, std::uint32_t value);
    void setString(std::u16string_view path, std::u16string_view name, std::u16string_view text);
    bool getDword(std::u16string_view path, std::u16string_view name, std::uint32_t* value);
    bool getString(std::u16string_view path, std::u16string_view name, std::u16string* text);

    // The machine root and every key below it, depth first in name order, with values.
    struct KeyDump {
        std::string path;
        std::vector<RegistryValue> values;
    };
    std::vector<KeyDump> dump() const;

    bool save(const std::string& file, std::string* error) const;
    bool load(const std::string& file, std::string* error);

private:
    kernel::NtStatus erase(std::u16string_view absolutePath, bool withSubkeys);

    mutable std::mutex lock_;
    std::shared_ptr<RegistryNode> root_;
};

}  // namespace quill::sim
