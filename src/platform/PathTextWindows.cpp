/*
 * Windows branch of the UTF-8 path conversions: each direction asks the system converter once for
 * the length, sizes a buffer to it, and converts again into that buffer. Utf8Arguments rebuilds
 * argv from the wide command line and ignores the C runtime's arguments.
 */
#include "platform/PathText.h"

#include <climits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

namespace launcher::platform {

namespace {

int Length(std::size_t size) {
    // Sizes above INT_MAX cannot be passed to the converters, which take int. They throw
    // std::length_error instead of being cut short.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("Der Pfad ist zu lang");
    }
    return static_cast<int>(size);
}

} // namespace

// Without MB_ERR_INVALID_CHARS, a byte that is not UTF-8 becomes U+FFFD instead of failing.
std::filesystem::path PathFromUtf8(std::string_view text) {
    if (text.empty()) {
        // An empty input returns here, so the converters are never called with zero characters.
        return {};
    }
    const int size = Length(text.size());
    // Passing the size rather than -1 converts exactly these bytes, with no terminator. The null
    // buffer makes the call return the needed count of UTF-16 units.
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

std::vector<std::string> Utf8Arguments(int, char**) {
    int count = 0;
    // LocalFree releases the array when wide goes, also when a conversion below throws.
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                             &LocalFree);
    if (!wide) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CommandLineToArgvW");
    }
    std::vector<std::string> arguments;
    for (int index = 0; index < count; ++index) {
        arguments.push_back(Utf8FromPath(std::filesystem::path(wide.get()[index])));
    }
    return arguments;
}

} // namespace launcher::platform
