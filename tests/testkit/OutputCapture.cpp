#include "testkit/OutputCapture.h"

#include "testkit/TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace launcher::testkit {
namespace {

void FlushEverything() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

[[noreturn]] void ThrowSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

OutputCapture::OutputCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-output-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ThrowSystemError("mkdtemp for the output capture");
    }
    folder_ = pattern;
    FlushEverything();
    output_ = Redirect(STDOUT_FILENO, folder_ / "stdout.txt");
    try {
        error_ = Redirect(STDERR_FILENO, folder_ / "stderr.txt");
    } catch (...) {
        Restore(output_);
        throw;
    }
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

OutputCapture::Redirection OutputCapture::Redirect(int descriptor, const std::filesystem::path& file) {
    Redirection redirection;
    redirection.descriptor = descriptor;
    redirection.file = file;
    const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (target < 0) {
        ThrowSystemError("open for the output capture");
    }
    redirection.savedDescriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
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

void OutputCapture::Restore(Redirection& redirection) {
    if (redirection.savedDescriptor < 0) {
        return;
    }
    dup2(redirection.savedDescriptor, redirection.descriptor);
    close(redirection.savedDescriptor);
    redirection.savedDescriptor = -1;
}

} // namespace launcher::testkit
