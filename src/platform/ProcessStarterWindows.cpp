/*
 * The Windows branch of starting programs: StartProcess and AskProgram go through SpawnChild,
 * which builds one quoted command line and calls CreateProcessW, while StartThroughShell hands the
 * start to ShellExecuteExW. Either way the result is a ChildState holding the process handle and
 * id, shared by ChildProcess; the handle closes with the last share. AskProgram passes a pipe and
 * two null-device handles as the only inherited handles, reads the pipe while the child runs, then
 * waits out the rest of the deadline and terminates a child that has not ended. WaitFor waits on
 * the process handle together with an event that a stop callback sets.
 */
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"
#include "platform/ShellComApartmentWindows.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

// Windows has no zombies: a process object lives while a handle to it is open, so dropping the
// handle is all the collecting there is.

namespace launcher::platform {

namespace {

// CreateFileW reports failure as INVALID_HANDLE_VALUE and other calls as null, so one deleter
// serves both and closes neither.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// GetLastError codes belong to the system category, unlike the errno values of the POSIX branch.
[[noreturn]] void ThrowStartError(DWORD error, const std::filesystem::path& program) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "Das Programm '" + Utf8FromPath(program) + "' kann nicht gestartet werden");
}

std::wstring Widen(const std::string& text) {
    return PathFromUtf8(text).native();
}

// The quoting that CommandLineToArgvW and the C runtime undo: an argument without blanks, tabs,
// line breaks or quotes stays as it is; otherwise it is put in quotes, a quote gets a backslash, and
// backslashes are doubled where a quote follows them.
std::wstring QuoteArgument(const std::wstring& argument) {
    // An empty argument is quoted too: written bare it would vanish from the line, and the program
    // would get one argument fewer.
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
        // Backslashes before a quote are doubled and one more escapes the quote, so x\" becomes
        // x\\\" inside the quotes; before any other character they stay as they are, so C:\a b
        // becomes "C:\a b".
        quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(character);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// The arguments after the program, each quoted, separated by blanks.
std::wstring ArgumentLine(const std::vector<std::string>& arguments) {
    std::wstring line;
    for (const auto& argument : arguments) {
        // Compares addresses, not text, so equal arguments still get their separating blank.
        if (&argument != &arguments.front()) {
            line += L' ';
        }
        line += QuoteArgument(Widen(argument));
    }
    return line;
}

std::wstring CommandLine(const ProcessStart& start) {
    std::wstring line = QuoteArgument(start.program.wstring());
    if (!start.arguments.empty()) {
        line += L' ' + ArgumentLine(start.arguments);
    }
    return line;
}

// A NUL would cut the wide string short and the program would see other arguments than given, so
// the start is refused with ERROR_INVALID_PARAMETER before anything runs.
void RefuseNul(const ProcessStart& start) {
    const bool holdsNul =
        std::any_of(start.arguments.begin(), start.arguments.end(),
                    [](const std::string& text) { return text.find('\0') != std::string::npos; });
    if (holdsNul) {
        ThrowStartError(ERROR_INVALID_PARAMETER, start.program);
    }
}

// Negative limits become 0, and long ones stop at INFINITE - 1, so no limit turns into an endless
// wait.
DWORD Milliseconds(std::chrono::milliseconds limit) {
    return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
}

} // namespace

struct ChildState {
    UniqueHandle process;
    DWORD id = 0;
};

namespace {

// Where the child's standard streams go; all empty: the launcher's own (or none), nothing inherited.
struct Redirection {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Only the handles of the redirection are inherited, through an attribute list that names them.
class InheritedHandles {
public:
    explicit InheritedHandles(const Redirection& redirection)
        : handles_{redirection.input, redirection.output, redirection.error} {
        SIZE_T size = 0;
        // The first call only reports the size the list needs; the second builds it in storage_.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(List(), 1, 0, &size)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        }
        if (!UpdateProcThreadAttribute(List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            // The destructor does not run when the constructor throws, so the initialised list is
            // deleted here.
            DeleteProcThreadAttributeList(List());
            throw std::system_error(static_cast<int>(error), std::system_category());
        }
    }
    ~InheritedHandles() { DeleteProcThreadAttributeList(List()); }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST List() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    // The attribute list keeps a pointer to this array, which is why it lives in the same object
    // and copying is forbidden.
    std::array<HANDLE, 3> handles_;
    std::vector<std::byte> storage_;
};

// A null redirection is StartProcess: no handle is inherited and the standard streams are the
// launcher's.
std::shared_ptr<ChildState> SpawnChild(const ProcessStart& start, const Redirection* redirection) {
    RefuseNul(start);
    std::wstring commandLine = CommandLine(start);
    // A name without a folder is searched like the first word of a command line (the launcher's
    // folder, the system folders, PATH; ".exe" appended); a path is used as it is.
    const std::wstring program = start.program.wstring();
    // With no application name CreateProcessW searches for the command line's first word itself; a
    // path is passed as the name and used unsearched.
    const bool searched = !start.program.has_parent_path();
    const std::wstring folder = start.workingDirectory ? start.workingDirectory->wstring() : std::wstring();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Kept in an optional so the list exists only with a redirection and lives until
    // CreateProcessW has returned.
    std::optional<InheritedHandles> inherited;
    if (redirection != nullptr) {
        inherited.emplace(*redirection);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = redirection->input;
        startup.StartupInfo.hStdOutput = redirection->output;
        startup.StartupInfo.hStdError = redirection->error;
        startup.lpAttributeList = inherited->List();
    }
    PROCESS_INFORMATION started{};
    // Without a redirection no handle is inherited; a console program shares the launcher's console,
    // if it has one.
    DWORD flags = start.ownSession ? CREATE_NEW_PROCESS_GROUP : 0;
    if (redirection != nullptr) {
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // Inheritance is switched on only with a redirection, and then the attribute list limits it to
    // the three redirected handles.
    if (!CreateProcessW(searched ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr,
                        redirection != nullptr, flags, nullptr,
                        start.workingDirectory ? folder.c_str() : nullptr, &startup.StartupInfo, &started)) {
        ThrowStartError(GetLastError(), start.program);
    }
    // Only the process is waited on; closing the thread handle does not affect the thread.
    CloseHandle(started.hThread);
    auto child = std::make_shared<ChildState>();
    child->process = UniqueHandle(started.hProcess);
    child->id = started.dwProcessId;
    return child;
}

UniqueHandle OpenNullDevice(DWORD access) {
    // The handle must be inheritable to be passed through the handle list.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle device(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
    if (device.get() == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Das Nullgerät kann nicht geöffnet werden");
    }
    return device;
}

// Anonymous pipes cannot be waited on: what is there is read whenever the child has not ended yet.
std::string ReadWhileRunning(HANDLE pipe, HANDLE process, std::chrono::steady_clock::time_point deadline,
                             std::size_t limit, const std::stop_token& stop) {
    std::string output;
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        // Fails once the pipe is empty and every writer has closed it.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            break; // every writer has closed it
        }
        if (available > 0) {
            DWORD count = 0;
            // Reading no more than is available keeps ReadFile from blocking.
            if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr)) {
                break;
            }
            // Bytes beyond the limit are still read, so the child never stalls on a full pipe.
            if (output.size() < limit) {
                output.append(buffer, std::min<std::size_t>(count, limit - output.size()));
            }
            continue;
        }
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline ||
            WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
            break;
        }
    }
    return output;
}

// The size asked of CreatePipe for the pipe's buffer.
constexpr DWORD kPipeBufferSize = 64 * 1024;

} // namespace

ChildProcess StartProcess(const ProcessStart& start) {
    return ChildProcess(SpawnChild(start, nullptr));
}

std::optional<ChildProcess> StartThroughShell(const ProcessStart& start) {
    RefuseNul(start);
    // The shell would open a folder in Explorer and call that a start.
    std::error_code ignored;
    // The error_code keeps a missing path from throwing here; such a path then fails in
    // ShellExecuteExW.
    if (std::filesystem::is_directory(start.program, ignored)) {
        ThrowStartError(ERROR_ACCESS_DENIED, start.program);
    }
    const std::wstring program = start.program.wstring();
    const std::wstring arguments = ArgumentLine(start.arguments);
    const std::wstring folder = start.workingDirectory ? start.workingDirectory->wstring() : std::wstring();
    const ShellComApartment apartment;
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // NOASYNC: the launcher may end right after the start, before an asynchronous one would be done.
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = program.c_str();
    execute.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
    execute.lpDirectory = start.workingDirectory ? folder.c_str() : nullptr;
    execute.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&execute)) {
        ThrowStartError(GetLastError(), start.program);
    }
    // No handle: the start went to a program that runs already.
    if (execute.hProcess == nullptr) {
        return std::nullopt;
    }
    auto child = std::make_shared<ChildState>();
    child->process = UniqueHandle(execute.hProcess);
    child->id = GetProcessId(execute.hProcess);
    return ChildProcess(std::move(child));
}

ProgramAnswer AskProgram(const ProcessStart& start, std::chrono::milliseconds limit, std::size_t outputLimit,
                         std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Both ends come out inheritable; the read end loses that right below, so only the write end
    // reaches the child.
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, kPipeBufferSize)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Eine Pipe kann nicht angelegt werden");
    }
    const UniqueHandle outputRead(readEnd);
    UniqueHandle outputWrite(writeEnd);
    SetHandleInformation(outputRead.get(), HANDLE_FLAG_INHERIT, 0);
    const UniqueHandle input = OpenNullDevice(GENERIC_READ);
    const UniqueHandle error = OpenNullDevice(GENERIC_WRITE);
    const Redirection redirection{input.get(), outputWrite.get(), error.get()};
    ChildProcess child(SpawnChild(start, &redirection));
    // Closing the launcher's write end leaves the child's copy as the only writer, so the pipe
    // breaks when the child ends.
    outputWrite.reset();
    const HANDLE process = child.Child().process.get();
    ProgramAnswer answer;
    answer.output = ReadWhileRunning(outputRead.get(), process, deadline, outputLimit, stop);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounded up, so 0.4 ms left still waits 1 ms rather than not at all.
    answer.exitCode = child.WaitFor(std::max(left, std::chrono::milliseconds{0}), stop);
    if (answer.exitCode) {
        // Collects what the child wrote just before it ended; the reduced limit keeps the total
        // within outputLimit, and available data is read before the passed deadline is checked.
        answer.output +=
            ReadWhileRunning(outputRead.get(), process, deadline, outputLimit - answer.output.size(), stop);
    } else {
        // Ends the child alone, with exit code 1, and waits at most 10 s for it.
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10'000);
    }
    return answer;
}

ProcessId ChildProcess::pid() const {
    return Child().id;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit, std::stop_token stop) {
    const HANDLE process = Child().process.get();
    // A manual-reset event stays set once the stop callback sets it; when the stop was requested
    // already, the callback runs at construction and the wait returns at once.
    const UniqueHandle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopped) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Auf das Programm kann nicht gewartet werden");
    }
    const std::stop_callback onStop(stop, [event = stopped.get()] { SetEvent(event); });
    const HANDLE handles[] = {process, stopped.get()};
    // A set stop event, a timeout and a failed wait all give nothing; only the process's end gives
    // a code.
    if (WaitForMultipleObjects(2, handles, FALSE, Milliseconds(limit)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    // The code is the process's own exit code; there is no 128 plus signal here.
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

ProcessId CurrentProcessId() {
    return GetCurrentProcessId();
}

} // namespace launcher::platform
