/*
 * Runs a table of captured exceptions through IsCancellation and OutsideFailureLine. Failures that
 * come from outside the program, such as transport, time-out, file-system, disk, archive and
 * malformed server JSON, must yield a German line that begins with a shared prefix. Faults of the
 * program itself must yield no line at all. Cancellations are checked only with IsCancellation.
 * FailureOf turns a throwing lambda into the stored exception_ptr, so real nlohmann exceptions are
 * tested rather than hand-made ones.
 */
#include "app/OutsideFailures.h"

#include "common/Failures.h"
#include "common/JsonRecords.h"
#include "net/HttpClient.h"
#include "net/Url.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace launcher::app {
namespace {

// What a JSON step raises when it reads a server's body or writes a name from outside.
template <class Step> std::exception_ptr FailureOf(Step step) {
    // Returns whatever the step throws, of any type; if the step returns normally, the test is
    // marked failed and nullptr is stored for that case.
    try {
        step();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the step did not fail";
    return nullptr;
}

struct FailureCase {
    std::string name;
    std::exception_ptr failure;
    std::optional<std::string> line; // nothing: a fault of the program
    // When set, only IsCancellation is checked for the case and the line field is left empty.
    bool cancellation = false;
};

TEST(OutsideFailures, TellTheWorldsFailuresFromTheProgramsFaults) {
    // Every expected outside line is this prefix followed by a message; for the file-system cases
    // the message is built from the path and the error code's text, while the disk case reuses the
    // system_error's what().
    const std::string prefix = "Der Vorgang wurde abgebrochen: ";
    // The truncated body is 24 bytes long and ends inside a string, so the parse error names byte
    // 25. The non-Windows Latin-1 byte is not valid UTF-8 and must appear as U+FFFD in the line.
    // JSON failures show only the library's numeric id, so the body's text never appears in the
    // line.
    const std::vector<FailureCase> cases = {
        {"transport", std::make_exception_ptr(net::HttpTransportError("Verbindung verloren")),
         prefix + "Verbindung verloren"},
        {"time-out",
         std::make_exception_ptr(net::HttpTimeoutError(net::TransferCause::TimedOut, "Zeit abgelaufen")),
         prefix + "Zeit abgelaufen"},
        {"address from a server", std::make_exception_ptr(net::UriFormatError("'x' ist keine Adresse")),
         prefix + "'x' ist keine Adresse"},
        {"file system",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "rename", "/spiel/client/art.mul", std::make_error_code(std::errc::no_space_on_device))),
         prefix + "Dateifehler bei '/spiel/client/art.mul': " +
             std::make_error_code(std::errc::no_space_on_device).message()},
#ifdef _WIN32
        // A name Windows' UTF-16 holds and the ANSI code page may not.
        {"file system, below a folder with a letter beyond ASCII",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "rename", std::filesystem::path(L"/spiele/Spiele \u00C4rger/art.mul"),
             std::make_error_code(std::errc::permission_denied))),
         prefix + "Dateifehler bei '/spiele/Spiele \u00C4rger/art.mul': " +
             std::make_error_code(std::errc::permission_denied).message()},
#else
        {"file system, below a folder with a Latin-1 name",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "rename", "/spiele/Spiele-\xE4/art.mul", std::make_error_code(std::errc::permission_denied))),
         prefix + "Dateifehler bei '/spiele/Spiele-\uFFFD/art.mul': " +
             std::make_error_code(std::errc::permission_denied).message()},
#endif
        {"disk",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "Lesen")),
         prefix + std::system_error(std::make_error_code(std::errc::io_error), "Lesen").what()},
        {"broken archive", std::make_exception_ptr(OutsideWorldError("Archiv beschädigt")),
         prefix + "Archiv beschädigt"},
        {"request cancelled", std::make_exception_ptr(net::HttpCancelledError("Anfrage abgebrochen")),
         std::nullopt, true},
        {"step cancelled", std::make_exception_ptr(OperationCancelled("Abgleich abgebrochen")), std::nullopt,
         true},
        {"a server's body that is not JSON",
         FailureOf([] { return nlohmann::json::parse(R"({"access_token": "geheim)"); }),
         prefix + "Kein gültiges JSON (Fehler bei Byte 25)"},
        {"a member of a server's body of another kind",
         FailureOf([] { return nlohmann::json::parse(R"({"name": 42})").at("name").get<std::string>(); }),
         prefix + "Daten haben nicht die erwartete Form (JSON-Fehler 302)"},
        {"a member missing in a server's body",
         FailureOf([] { return nlohmann::json::parse("{}").at("name"); }),
         prefix + "Daten haben nicht die erwartete Form (JSON-Fehler 403)"},
        {"a name that is not UTF-8 written as JSON",
         FailureOf([] { return nlohmann::json("\xFF.mul").dump(); }),
         prefix + "Daten haben nicht die erwartete Form (JSON-Fehler 316)"},
        {"unreadable page message", std::make_exception_ptr(json::JsonReadError("kaputt")), std::nullopt},
        {"JSON misused by the program", FailureOf([] {
             nlohmann::json list = {1, 2};
             const nlohmann::json other = {3};
             // Erasing with an iterator taken from a different json object makes nlohmann throw,
             // and this is expected to count as a program fault with no line.
             list.erase(other.begin());
         }),
         std::nullopt},
        {"logic", std::make_exception_ptr(std::logic_error("Fehler im Programm")), std::nullopt},
        {"not an exception", std::make_exception_ptr(42), std::nullopt},
    };
    for (const auto& failureCase : cases) {
        // The case name labels any mismatch; a cancellation skips the line comparison because it
        // is reported differently.
        EXPECT_EQ(IsCancellation(failureCase.failure), failureCase.cancellation) << failureCase.name;
        if (!failureCase.cancellation) {
            EXPECT_EQ(OutsideFailureLine(failureCase.failure), failureCase.line) << failureCase.name;
        }
    }
}

} // namespace
} // namespace launcher::app
