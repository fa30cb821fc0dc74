// A real program in the place of a new launcher: it answers "--version" with the version it was built
// with, and otherwise writes its arguments, one a line, to "<its folder>/../report/args", as the
// stand-in script does.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << STAND_IN_VERSION << '\n';
        return 0;
    }
    const auto report =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "report";
    {
        std::ofstream arguments(report / "args.part");
        for (int index = 1; index < argc; ++index) {
            arguments << argv[index] << '\n';
        }
    }
    std::filesystem::rename(report / "args.part", report / "args");
    return 0;
}
