// Stands in for a started program (the browser opener among others) and reports what it got: its
// process id, the descriptors it inherited with what they lead to, and its arguments. The report goes
// to the file named by PROCESS_PROBE_OUTPUT, written beside it first and renamed, so a reader never
// sees a part of it.

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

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
