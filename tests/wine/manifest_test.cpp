// The manifest that the built program carries, read from its resources as Windows'
// loader reads it.

#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct ModuleFreer {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};

// The program's own manifest: resource 1 of type RT_MANIFEST.
std::optional<std::string> embedded_manifest() {
    const std::filesystem::path path = e2e_support::wine_path(HQ_PROGRAM);
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer> program(LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!program) {
        ADD_FAILURE() << "cannot load " << HQ_PROGRAM << ": error " << GetLastError();
        return std::nullopt;
    }
    const HRSRC found = FindResourceW(program.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    const HGLOBAL loaded = found ? LoadResource(program.get(), found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(bytes), SizeofResource(program.get(), found));
}

// The start tag and the text of the one element of that name; nothing when the
// manifest has none, or more than one.
struct Element {
    std::string start_tag;
    std::string text;
};

// Where the start tag "<name" begins at or after from: "<dpiAware" also starts
// "<dpiAwareness", so the name must end there.
std::size_t find_start_tag(std::string_view manifest, std::string_view name, std::size_t from) {
    for (std::size_t at = manifest.find('<', from); at != std::string_view::npos;
         at = manifest.find('<', at + 1)) {
        const std::size_t name_end = at + 1 + name.size();
        if (manifest.substr(at + 1, name.size()) == name && name_end < manifest.size() &&
            (manifest[name_end] == ' ' || manifest[name_end] == '>')) {
            return at;
        }
    }
    return std::string_view::npos;
}

std::optional<Element> element(std::string_view manifest, std::string_view name) {
    const std::size_t at = find_start_tag(manifest, name, 0);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string close = "</";
    close.append(name).append(">");
    const std::size_t text_start = manifest.find('>', at) + 1;
    const std::size_t text_end = manifest.find(close, text_start);
    if (text_end == std::string_view::npos ||
        find_start_tag(manifest, name, text_end) != std::string_view::npos) {
        return std::nullopt;
    }
    return Element{.start_tag = std::string(manifest.substr(at, text_start - at)),
                   .text = std::string(manifest.substr(text_start, text_end - text_start))};
}

// Windows 10 1607 and later take the first mode of dpiAwareness's list that they know
// and then ignore dpiAware; PerMonitorV2 came with 1703. So 1607 needs PerMonitor behind
// it, and 1507 and 1511, which know only dpiAware, need "true/pm" there. Each in its
// own namespace, or Windows does not see it.
TEST(Manifest, AsksForPerMonitorDpiAwarenessOnEveryWindows10Release) {
    const std::optional<std::string> manifest = embedded_manifest();
    ASSERT_TRUE(manifest) << "the program carries no manifest";
    const struct {
        const char* name;
        const char* name_space;
        const char* value;
    } settings[] = {
        {"dpiAwareness", "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
         "PerMonitorV2, PerMonitor"},
        {"dpiAware", "http://schemas.microsoft.com/SMI/2005/WindowsSettings", "true/pm"},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        const std::optional<Element> found = element(*manifest, setting.name);
        ASSERT_TRUE(found) << "not exactly one element in:\n" << *manifest;
        EXPECT_NE(found->start_tag.find("xmlns=\"" + std::string(setting.name_space) + "\""),
                  std::string::npos)
            << found->start_tag;
        EXPECT_EQ(found->text, setting.value);
    }
}

} // namespace
