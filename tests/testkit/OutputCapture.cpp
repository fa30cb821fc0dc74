/*
 * Redirects descriptors 1 and 2 into stdout.txt and stderr.txt of a fresh temporary folder while a
 * capture is active, and reads them back. The constructor flushes, keeps a duplicate of each
 * descriptor and points it at its file. Stop flushes again and moves the kept duplicates back,
 * standard error first. The readers call Stop before reading, so text still buffered in streams
 * lands in the files. The destructor stops and removes the folder with both files.
 */
#include "testkit/OutputCapture.h"

#include "testkit/TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace launcher::testkit {
namespace {

// Buffered text has to reach the descriptor before it is switched; otherwise text written before
// the capture ends up in the file, or captured text appears on the real output after Stop.
// fflush(nullptr) flushes every open C stream.
void FlushEverything() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

#ifdef _WIN32
// The C runtime's _dup2 onto 1 and 2 also makes the new file the process's standard handle.
int OpenForCapture(const std::filesystem::path& file) {
    // _O_NOINHERIT keeps this descriptor out of started children, and _O_BINARY stops newline
    // translation so the file holds the bytes exactly as written.
    return _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int DuplicateKept(int descriptor) {
    return _dup(descriptor);
}
#else
int OpenForCapture(const std::filesystem::path& file) {
    return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
int DuplicateKept(int descriptor) {
    // F_DUPFD_CLOEXEC sets close-on-exec on the kept original, so it does not leak into programs
    // started during the capture.
    return fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}
#endif

[[noreturn]] void ThrowSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

OutputCapture::OutputCapture() {
    folder_ = MakeUniqueFolder("launcher-output-");
    FlushEverything();
    output_ = Redirect(STDOUT_FILENO, folder_ / "stdout.txt");
    // Standard output is already redirected here, and the destructor never runs for a constructor
    // that throws, so the catch puts it back itself before rethrowing.
    try {
        error_ = Redirect(STDERR_FILENO, folder_ / "stderr.txt");
    } catch (...) {
        Restore(output_);
        throw;
    }
    // Set only once both redirections hold, which makes Stop a no-op for a capture that never
    // fully started.
    capturing_ = true;
}

OutputCapture::~OutputCapture() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void OutputCapture::Stop() {
    if (!capturing_) {
        return;
    }
    // Cleared before restoring, so a later reader call or the destructor returns at once instead
    // of restoring twice.
    capturing_ = false;
    FlushEverything();
    Restore(error_);
    Restore(output_);
}

std::string OutputCapture::StandardOutput() {
    Stop();
    return ReadWholeFile(output_.file);
}

std::string OutputCapture::StandardError() {
    Stop();
    return ReadWholeFile(error_.file);
}

std::string OutputCapture::Text() {
    return StandardOutput() + StandardError();
}

// Once dup2 has made the descriptor refer to the file, the target's own descriptor is no longer
// needed and is closed. On failure, each descriptor opened so far is closed and errno is put back,
// so the thrown error reports the call that failed.
OutputCapture::Redirection OutputCapture::Redirect(int descriptor, const std::filesystem::path& file) {
    Redirection redirection;
    redirection.descriptor = descriptor;
    redirection.file = file;
    const int target = OpenForCapture(file);
    if (target < 0) {
        ThrowSystemError("open for the output capture");
    }
    redirection.savedDescriptor = DuplicateKept(descriptor);
    if (redirection.savedDescriptor < 0 || dup2(target, descriptor) < 0) {
        const int error = errno;
        close(target);
        if (redirection.savedDescriptor >= 0) {
            close(redirection.savedDescriptor);
        }
        errno = error;
        ThrowSystemError("dup2 for the output capture");
    }
    close(target);
    return redirection;
}

// A savedDescriptor of -1 marks a redirection that is already restored or never took, which makes
// calling this twice harmless.
void OutputCapture::Restore(Redirection& redirection) {
    if (redirection.savedDescriptor < 0) {
        return;
    }
    dup2(redirection.savedDescriptor, redirection.descriptor);
    close(redirection.savedDescriptor);
    redirection.savedDescriptor = -1;
}

} // namespace launcher::testkit
