/*
 * Keeps keys as a tree of shared nodes and resolves backslash-separated paths through it without
 * regard to letter case. Path-based calls go through open, which walks or creates nodes, and then
 * work on the node it returns. Deletion marks nodes before unlinking them, so a caller still
 * holding one is refused rather than left with a dangling pointer. One mutex that cannot be taken
 * twice by the same thread covers the tree, so methods that combine others must not hold it while
 * calling them. Saving works from a snapshot, and loading validates the document before it stores
 * values.
 */
#include "platform/sim/registry.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/sim/text.h"

namespace quill::sim {

using namespace kernel;

namespace {

// Splits a path into its components; false for an empty component ("a\\b").
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    std::size_t start = 0;
    // The <= gives a trailing backslash one more round: for "a\" start reaches 2, the size, the
    // component is empty and the path fails. "a\b" leaves start at 4 and ends the loop. An empty
    // path fails too.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(u'\\', start), path.size());
        if (end == start) return false;
        parts->push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

const char* TypeName(std::uint32_t type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_DWORD: return "REG_DWORD";
        case REG_BINARY: return "REG_BINARY";
        default: return "REG_NONE";
    }
}

std::vector<std::uint8_t> StringBytes(std::u16string_view text) {
    // One unit more than the text, zero-filled, supplies the terminator: "A" becomes 41 00 00 00.
    std::vector<std::uint8_t> data((text.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        data[2 * i] = static_cast<std::uint8_t>(text[i] & 0xff);
        data[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return data;
}

std::u16string BytesString(const std::vector<std::uint8_t>& data) {
    std::u16string text;
    // Stops at the first null unit or the end of the data, so a missing terminator is tolerated
    // and an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text += c;
    }
    return text;
}

}  // namespace

Registry::Registry() : root_(std::make_shared<RegistryNode>()) {
    std::shared_ptr<RegistryNode> key;
    // Creating the machine root first is what lets dump look it up without checking.
    open(nullptr, kMachineRoot, true, &key);
    // The keys every installation has: the class roots of both views, the 32-bit software view
    // and the services.
    for (const char16_t* sub : {u"\\SOFTWARE\\Classes\\CLSID", u"\\SOFTWARE\\Classes\\WOW6432Node\\CLSID",
                                u"\\SOFTWARE\\WOW6432Node", u"\\SYSTEM\\CurrentControlSet\\Services"})
        open(key, sub + 1, true, nullptr);
}

NtStatus Registry::open(const std::shared_ptr<RegistryNode>& base, std::u16string_view path,
                        bool create, std::shared_ptr<RegistryNode>* key, bool* created) {
    // Cleared before any check, so it reads false on every failure.
    if (created) *created = false;
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<RegistryNode> node = base;
    if (!node) {
        // Absolute paths start at "\Registry".
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        path.remove_prefix(1);
        node = root_;
    } else if (node->deleted) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::vector<std::u16string_view> parts;
    // An empty relative path has no components, and the call returns the base key itself.
    if (!path.empty() && !SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
    // Kernel paths reach the machine hive only.
    if (!base && (parts.size() < 2 || FoldCase(parts[0]) != u"registry" ||
                  FoldCase(parts[1]) != u"machine"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // With create set, missing keys along the way are made as well, not just the last one. The map
    // is keyed by the folded name while the node keeps the caller's spelling, so later opens in
    // another case find the same node and its first spelling stays.
    for (std::u16string_view part : parts) {
        const std::u16string folded = FoldCase(part);
        auto it = node->children.find(folded);
        if (it == node->children.end()) {
            if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
            auto child = std::make_shared<RegistryNode>();
            child->name = std::u16string(part);
            it = node->children.emplace(folded, child).first;
            // Everything below a new node is new as well, so this is true exactly when the final
            // key did not exist before.
            if (created) *created = true;
        }
        node = it->second;
    }
    if (key) *key = node;
    return STATUS_SUCCESS;
}

std::u16string Registry::viewPath(RegistryView view, std::u16string_view subPath) {
    std::u16string path = kMachineRoot;
    if (view == RegistryView::ClassesRoot) path += u"\\SOFTWARE\\Classes";
    // An empty sub-path gives the root itself. "Foo" and "\Foo" both give
    // "\Registry\Machine\SOFTWARE\Classes\Foo" in the ClassesRoot view.
    if (!subPath.empty()) {
        if (subPath[0] != u'\\') path += u'\\';
        path += subPath;
    }
    return path;
}

NtStatus Registry::remove(std::u16string_view absolutePath) { return erase(absolutePath, true); }

NtStatus Registry::removeLeaf(std::u16string_view absolutePath) { return erase(absolutePath, false); }

NtStatus Registry::erase(std::u16string_view absolutePath, bool withSubkeys) {
    const std::size_t cut = absolutePath.rfind(u'\\');
    if (cut == std::u16string_view::npos || cut == 0) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<RegistryNode> parent;
    // Must run before the lock is taken, since open locks the same mutex. It also protects the
    // machine root: the parent of "\Registry\Machine" is "\Registry", which open refuses for
    // having fewer than two components.
    const NtStatus status = open(nullptr, absolutePath.substr(0, cut), false, &parent);
    if (!NtSuccess(status)) return status;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = parent->children.find(FoldCase(absolutePath.substr(cut + 1)));
    if (it == parent->children.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Checked before any node is marked, so a refusal changes nothing. Values do not count as
    // subkeys.
    if (!withSubkeys && !it->second->children.empty()) return STATUS_CANNOT_DELETE;
    // Handles still open on the subtree find it gone.
    std::vector<RegistryNode*> pending{it->second.get()};
    // Marks the whole subtree, not just its top, because a caller may hold a node far below the
    // deleted key and each check looks only at the node's own flag.
    while (!pending.empty()) {
        RegistryNode* n = pending.back();
        pending.pop_back();
        n->deleted = true;
        for (auto& [name, child] : n->children) pending.push_back(child.get());
    }
    // Comes after the marking, because the pending list holds raw pointers that the tree keeps
    // alive. Nodes held elsewhere outlive this, marked as deleted.
    parent->children.erase(it);
    return STATUS_SUCCESS;
}

NtStatus Registry::subkeyName(const std::shared_ptr<RegistryNode>& key, std::size_t index,
                              std::u16string* name) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!key || key->deleted) return STATUS_INVALID_HANDLE;
    // The index is a position in the current map, so it shifts as keys come and go: after deleting
    // the first of a, b and c, index 0 names b.
    if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
    *name = std::next(key->children.begin(), static_cast<std::ptrdiff_t>(index))->second->name;
    return STATUS_SUCCESS;
}

bool Registry::exists(const std::shared_ptr<RegistryNode>& key) const {
    std::lock_guard<std::mutex> guard(lock_);
    return key && !key->deleted;
}

NtStatus Registry::setValue(const std::shared_ptr<RegistryNode>& key, std::u16string_view name,
                            std::uint32_t type, std::vector<std::uint8_t> data) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!key || key->deleted) return STATUS_INVALID_HANDLE;
    // Creates the value or replaces the one with the same folded name. Type and data are stored as
    // given, without checking that they match, which is why getDword tests the size itself.
    RegistryValue& value = key->values[FoldCase(name)];
    value.name = std::u16string(name);
    value.type = type;
    value.data = std::move(data);
    return STATUS_SUCCESS;
}

NtStatus Registry::queryValue(const std::shared_ptr<RegistryNode>& key, std::u16string_view name,
                              RegistryValue* value) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!key || key->deleted) return STATUS_INVALID_HANDLE;
    auto it = key->values.find(FoldCase(name));
    if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = it->second;
    return STATUS_SUCCESS;
}

void Registry::setDword(std::u16string_view path, std::u16string_view name, std::uint32_t value) {
    std::shared_ptr<RegistryNode> key;
    if (!NtSuccess(open(nullptr, path, true, &key))) return;
    std::vector<std::uint8_t> data(4);
    // Stored lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    setValue(key, name, REG_DWORD, std::move(data));
}

void Registry::setString(std::u16string_view path, std::u16string_view name,
                         std::u16string_view text) {
    std::shared_ptr<RegistryNode> key;
    // A path that cannot be opened is dropped without a word; a missing key is created.
    if (!NtSuccess(open(nullptr, path, true, &key))) return;
    setValue(key, name, REG_SZ, StringBytes(text));
}

bool Registry::getDword(std::u16string_view path, std::u16string_view name, std::uint32_t* value) {
    std::shared_ptr<RegistryNode> key;
    RegistryValue v;
    // The order matters: the query needs the key that open found, and the type is meaningful only
    // after the query succeeded. On false, *value is left untouched.
    if (!NtSuccess(open(nullptr, path, false, &key)) || !NtSuccess(queryValue(key, name, &v)) ||
        v.type != REG_DWORD || v.data.size() != 4)
        return false;
    *value = static_cast<std::uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                        static_cast<std::uint32_t>(v.data[3]) << 24);
    return true;
}

bool Registry::getString(std::u16string_view path, std::u16string_view name, std::u16string* text) {
    std::shared_ptr<RegistryNode> key;
    RegistryValue v;
    // Only REG_SZ counts as text; other types return false and leave *text alone.
    if (!NtSuccess(open(nullptr, path, false, &key)) || !NtSuccess(queryValue(key, name, &v)) ||
        v.type != REG_SZ)
        return false;
    *text = BytesString(v.data);
    return true;
}

std::vector<Registry::KeyDump> Registry::dump() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<KeyDump> out;
    struct Item {
        const RegistryNode* node;
        std::string path;
    };
    // at() would throw for a missing key, but the constructor creates both and erase cannot remove
    // them.
    const RegistryNode* machine = root_->children.at(u"registry")->children.at(u"machine").get();
    std::vector<Item> stack{{machine, ToUtf8(kMachineRoot)}};
    while (!stack.empty()) {
        // Copied before the pop, which destroys the stack's own element.
        Item item = stack.back();
        stack.pop_back();
        KeyDump d{item.path, {}};
        for (auto& [folded, v] : item.node->values) d.values.push_back(v);
        out.push_back(std::move(d));
        // Children in reverse so that the walk comes out in name order.
        for (auto it = item.node->children.rbegin(); it != item.node->children.rend(); ++it)
            stack.push_back({it->second.get(), item.path + "\\" + ToUtf8(it->second->name)});
    }
    return out;
}

bool Registry::save(const std::string& file, std::string* error) const {
    nlohmann::json keys = nlohmann::json::object();
    // dump locks and copies, so the conversion and file writing below run without the lock.
    for (const KeyDump& key : dump()) {
        nlohmann::json values = nlohmann::json::array();
        for (const RegistryValue& v : key.values) {
            nlohmann::json j{{"name", ToUtf8(v.name)}, {"type", TypeName(v.type)}};
            // Only strings and four-byte numbers keep a readable form. Anything else, such as a
            // REG_DWORD with three bytes, is written as a byte list and comes back as REG_BINARY.
            // A string is written up to its first null.
            if (v.type == REG_SZ) {
                j["data"] = ToUtf8(BytesString(v.data));
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                // The unsigned cast of the top byte makes the whole result unsigned, so 0xFFFFFFFF
                // is written as 4294967295, not -1, and load accepts it.
                j["data"] = v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                            static_cast<std::uint32_t>(v.data[3]) << 24;
            } else {
                j["type"] = "REG_BINARY";
                j["data"] = v.data;
            }
            values.push_back(std::move(j));
        }
        keys[key.path] = std::move(values);
    }
    std::ofstream out(file);
    out << nlohmann::json{{"format", "quill-registry"}, {"version", 1}, {"keys", keys}}.dump(2)
        << '\n';
    if (!out) {
        if (error) *error = "cannot write " + file;
        return false;
    }
    return true;
}

bool Registry::load(const std::string& file, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        if (error) *error = "cannot read " + file;
        return false;
    }
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.value("format", "") != "quill-registry" ||
        !doc.contains("keys") || !doc["keys"].is_object()) {
        if (error) *error = file + " is not a saved registry";
        return false;
    }
    // Check everything before changing anything, so a bad file leaves the registry as it was.
    struct Pending {
        std::u16string path;
        RegistryValue value;
    };
    std::vector<std::u16string> keyPaths;
    std::vector<Pending> pending;
    for (auto& [path, values] : doc["keys"].items()) {
        if (!values.is_array()) {
            if (error) *error = "key " + path + ": values must be a list";
            return false;
        }
        keyPaths.push_back(ToUtf16(path));
        for (const auto& j : values) {
            const std::string type = j.is_object() ? j.value("type", "") : "";
            RegistryValue v;
            v.name = ToUtf16(j.is_object() ? j.value("name", "") : "");
            bool ok = j.is_object() && j.contains("data");
            if (ok && type == "REG_SZ" && j["data"].is_string()) {
                v.type = REG_SZ;
                v.data = StringBytes(ToUtf16(j["data"].get<std::string>()));
            } else if (ok && type == "REG_DWORD" && j["data"].is_number_unsigned() &&
                       j["data"].get<std::uint64_t>() <= 0xffffffffu) {
                v.type = REG_DWORD;
                const auto d = j["data"].get<std::uint32_t>();
                v.data = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                          static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
            } else if (ok && type == "REG_BINARY" && j["data"].is_array()) {
                v.type = REG_BINARY;
                for (const auto& b : j["data"]) {
                    // One bad element, say 256, clears ok for good, and the check after the
                    // branches then rejects the whole file.
                    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) ok = false;
                    if (ok) v.data.push_back(b.get<std::uint8_t>());
                }
            } else {
                ok = false;
            }
            if (!ok) {
                if (error) *error = "key " + path + ": a value is malformed";
                return false;
            }
            pending.push_back({keyPaths.back(), std::move(v)});
        }
    }
    for (const std::u16string& path : keyPaths) {
        std::vector<std::u16string_view> parts;
        const std::u16string folded = FoldCase(path);
        // The prefix is compared in folded form so that any letter case passes. The split skips
        // the leading backslash, which would otherwise be an empty first component.
        if (folded.rfind(u"\\registry\\machine", 0) != 0 ||
            !SplitPath(std::u16string_view(path).substr(1), &parts)) {
            if (error) *error = "key " + ToUtf8(path) + " is not a machine path";
            return false;
        }
    }
    // Values are merged in: one with the same folded name is overwritten, and keys or values the
    // file does not mention stay.
    for (Pending& p : pending) {
        std::shared_ptr<RegistryNode> key;
        open(nullptr, p.path, true, &key);
        setValue(key, p.value.name, p.value.type, std::move(p.value.data));
    }
    return true;
}

}  // namespace quill::sim
