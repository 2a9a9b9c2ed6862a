/*
 * Turns a program's path into an absolute one by peeling off leading components and comparing them
 * case-folded, while the remainder keeps its spelling.
 */
#include "platform/sim/user_registry_view.h"

#include "platform/sim/registry.h"
#include "platform/sim/text.h"

namespace quill::sim {

namespace {

// The first component of path and what follows it (without the separator).
std::u16string_view Head(std::u16string_view path, std::u16string_view* rest) {
    const std::size_t cut = path.find(u'\\');
    *rest = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    return path.substr(0, cut);
}

}  // namespace

std::u16string UserRegistryPath(bool is32Bit, std::u16string_view path) {
    std::u16string_view rest;
    // Head must run before rest is tested, as it fills it; plain "SOFTWARE" leaves it empty and
    // stays shared.
    if (!is32Bit || FoldCase(Head(path, &rest)) != u"software" || rest.empty())
        return Registry::viewPath(RegistryView::LocalMachine, path);
    std::u16string_view below;
    const std::u16string next = FoldCase(Head(rest, &below));
    // A path that already names the 32-bit branch is not redirected twice.
    if (next == u"wow6432node") return Registry::viewPath(RegistryView::LocalMachine, path);
    if (next != u"classes") return Registry::viewPath(RegistryView::LocalMachine, u"SOFTWARE\\WOW6432Node\\" + std::u16string(rest));
    if (below.empty() || FoldCase(Head(below, &rest)) == u"wow6432node")
        return Registry::viewPath(RegistryView::LocalMachine, path);
    // For example, "SOFTWARE\Classes\CLSID" becomes "WOW6432Node\CLSID" in the ClassesRoot view.
    return Registry::viewPath(RegistryView::ClassesRoot, u"WOW6432Node\\" + std::u16string(below));
}

}  // namespace quill::sim
