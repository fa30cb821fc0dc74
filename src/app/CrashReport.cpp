/*
 * Builds a readable text for a failure and shows it as the last resort. Describe rethrows the
 * exception_ptr to read the demangled type of the exception in flight, adds what() for standard
 * exceptions, and recurses into each nested exception with deeper indentation. ReportCrash writes
 * the text to stderr, shows the box, then closes the window.
 */
#include "app/CrashReport.h"

#include <cxxabi.h>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace launcher::app {

namespace {
std::string Demangle(const char* name) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    // A nonzero status keeps the raw mangled name; free releases the buffer that __cxa_demangle
    // allocates.
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string CurrentExceptionKind() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unbekannter Fehler";
}

void Describe(std::exception_ptr failure, std::string& text, int depth) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text += CurrentExceptionKind() + ": " + error.what();
        try {
            std::rethrow_if_nested(error);
        } catch (...) {
            // At depth 0 this adds a line break, two spaces and the arrow before the first nested
            // failure; each deeper level adds two more spaces.
            text += "\n" + std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') + "---> ";
            Describe(std::current_exception(), text, depth + 1);
        }
    } catch (...) {
        text += CurrentExceptionKind();
    }
}
} // namespace

std::string DescribeFailure(std::exception_ptr failure) {
    std::string text;
    if (failure) {
        Describe(failure, text, 0);
    }
    return text;
}

void ReportCrash(ui::PhotinoWindow& window, std::exception_ptr failure) {
    const std::string text =
        "Die Anwendung ist leider angestürzt. Bitte melde den Fehler: " + DescribeFailure(failure);
    std::cerr << text << std::endl;
    window.ShowMessage("Crash!", text, 0, 0);
    window.Close();
}

} // namespace launcher::app
