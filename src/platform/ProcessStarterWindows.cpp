#if defined(_WIN32)

#include "platform/ProcessStarter.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <windows.h>

// Windows has no zombies: a process object lives while a handle to it is open, so dropping the
// handle is all the collecting there is.

namespace launcher::platform {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string Utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

[[noreturn]] void ThrowStartError(DWORD error, const std::filesystem::path& program) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "Das Programm '" + Utf8(program) + "' kann nicht gestartet werden");
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Ein Argument ist kein gültiges UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

// The quoting that CommandLineToArgvW and the C runtime undo: an argument without blanks, tabs,
// line breaks or quotes stays as it is; otherwise it is put in quotes, a quote gets a backslash, and
// backslashes are doubled where a quote follows them.
std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(character);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring CommandLine(const ProcessStart& start) {
    std::wstring line = QuoteArgument(start.program.wstring());
    for (const auto& argument : start.arguments) {
        line += L' ';
        line += QuoteArgument(Widen(argument));
    }
    return line;
}

DWORD Milliseconds(std::chrono::milliseconds limit) {
    return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
}

} // namespace

struct ChildState {
    UniqueHandle process;
    DWORD id = 0;
};

ChildProcess StartProcess(const ProcessStart& start) {
    const bool holdsNul =
        std::any_of(start.arguments.begin(), start.arguments.end(),
                    [](const std::string& text) { return text.find('\0') != std::string::npos; });
    if (holdsNul) {
        ThrowStartError(ERROR_INVALID_PARAMETER, start.program);
    }
    std::wstring commandLine;
    try {
        commandLine = CommandLine(start);
    } catch (const std::system_error& error) {
        ThrowStartError(static_cast<DWORD>(error.code().value()), start.program);
    }
    // A name without a folder is searched like the first word of a command line (the launcher's
    // folder, the system folders, PATH; ".exe" appended); a path is used as it is.
    const std::wstring program = start.program.wstring();
    const bool searched = !start.program.has_parent_path();
    const std::wstring folder = start.workingDirectory ? start.workingDirectory->wstring() : std::wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // No handle is inherited; a console program shares the launcher's console, if it has one.
    const DWORD flags = start.ownSession ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(searched ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        flags, nullptr, start.workingDirectory ? folder.c_str() : nullptr, &startup,
                        &started)) {
        ThrowStartError(GetLastError(), start.program);
    }
    CloseHandle(started.hThread);
    auto child = std::make_shared<ChildState>();
    child->process = UniqueHandle(started.hProcess);
    child->id = started.dwProcessId;
    return ChildProcess(std::move(child));
}

ProcessId ChildProcess::pid() const {
    return Child().id;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit, std::stop_token stop) {
    const HANDLE process = Child().process.get();
    const UniqueHandle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopped) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Auf das Programm kann nicht gewartet werden");
    }
    const std::stop_callback onStop(stop, [event = stopped.get()] { SetEvent(event); });
    const HANDLE handles[] = {process, stopped.get()};
    if (WaitForMultipleObjects(2, handles, FALSE, Milliseconds(limit)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

int ChildProcess::Wait() {
    const HANDLE process = Child().process.get();
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

} // namespace launcher::platform

#endif
