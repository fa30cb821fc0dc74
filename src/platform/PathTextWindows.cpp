#include "platform/PathText.h"

#include <climits>
#include <stdexcept>
#include <windows.h>

namespace launcher::platform {

namespace {

int Length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("Der Pfad ist zu lang");
    }
    return static_cast<int>(size);
}

} // namespace

// Without MB_ERR_INVALID_CHARS, a byte that is not UTF-8 becomes U+FFFD instead of failing.
std::filesystem::path PathFromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = Length(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return std::filesystem::path(std::move(wide));
}

// Without WC_ERR_INVALID_CHARS, a stray surrogate becomes U+FFFD instead of failing.
std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) {
        return {};
    }
    const int size = Length(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

} // namespace launcher::platform
