// Stands in for a started program (the browser opener among others) and reports what it got: its
// process id, the descriptors it inherited with what they lead to, and its arguments. The report goes
// to the file named by PROCESS_PROBE_OUTPUT, written beside it first and renamed, so a reader never
// sees a part of it.

#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Windows has no table of descriptors to list: a handle is inherited only when the starter hands it
// over, and the tests of what a child inherits are the POSIX ones. The report names no descriptor.
std::string InheritedDescriptors() {
    return {};
}
#else
std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(length));
}

// Listing /proc/self/fd opens one descriptor itself, which is left out.
std::string InheritedDescriptors() {
    std::string report;
    DIR* const folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "fd ?\n";
    }
    const std::string own = std::to_string(dirfd(folder));
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) {
            report += "fd " + name + " " + LinkTarget("/proc/self/fd/" + name) + "\n";
        }
    }
    closedir(folder);
    return report;
}
#endif

} // namespace

int main(int argc, char** argv) {
    const char* const output = std::getenv("PROCESS_PROBE_OUTPUT");
    if (output == nullptr) {
        return 2;
    }
    std::string report = "pid " + std::to_string(getpid()) + "\n" + InheritedDescriptors() + "args\n";
    for (int index = 1; index < argc; ++index) {
        report.append(argv[index]).push_back('\0');
    }
    const std::string part = std::string(output) + ".part";
    std::FILE* const file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) {
        return 3;
    }
    const bool written = std::fwrite(report.data(), 1, report.size(), file) == report.size();
    if (std::fclose(file) != 0 || !written || std::rename(part.c_str(), output) != 0) {
        return 4;
    }
    return 0;
}
