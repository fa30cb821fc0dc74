#pragma once

// Captures what the process writes to its standard output and standard error (at the file-descriptor
// level, so printf, std::cout and child writes through the descriptors all count) while it is active.

#include <filesystem>
#include <string>

namespace launcher::testkit {

class OutputCapture {
public:
    // Starts capturing: flushes std::cout, std::cerr and stdio, then points descriptors 1 and 2 at files.
    OutputCapture();
    // Stops if still capturing.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Flushes and puts the original descriptors back. Further calls do nothing.
    void Stop();

    // What was written, read after stopping (they stop the capture first if it still runs).
    std::string StandardOutput();
    std::string StandardError();
    // Standard output followed by standard error.
    std::string Text();

private:
    struct Redirection {
        int descriptor = -1;
        int savedDescriptor = -1;
        std::filesystem::path file;
    };
    static Redirection Redirect(int descriptor, const std::filesystem::path& file);
    static void Restore(Redirection& redirection);

    std::filesystem::path folder_;
    Redirection output_;
    Redirection error_;
    bool capturing_ = false;
};

} // namespace launcher::testkit
