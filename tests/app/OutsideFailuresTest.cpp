#include "app/OutsideFailures.h"

#include "common/Failures.h"
#include "common/JsonRecords.h"
#include "net/HttpClient.h"
#include "net/Url.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

namespace launcher::app {
namespace {

struct FailureCase {
    std::string name;
    std::exception_ptr failure;
    std::optional<std::string> line; // nothing: a fault of the program
    bool cancellation = false;
};

TEST(OutsideFailures, TellTheWorldsFailuresFromTheProgramsFaults) {
    const std::string prefix = "Der Vorgang wurde abgebrochen: ";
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
        {"disk",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "Lesen")),
         prefix + std::system_error(std::make_error_code(std::errc::io_error), "Lesen").what()},
        {"broken archive", std::make_exception_ptr(OutsideWorldError("Archiv beschädigt")),
         prefix + "Archiv beschädigt"},
        {"request cancelled", std::make_exception_ptr(net::HttpCancelledError("Anfrage abgebrochen")),
         std::nullopt, true},
        {"step cancelled", std::make_exception_ptr(OperationCancelled("Abgleich abgebrochen")), std::nullopt,
         true},
        {"unreadable page message", std::make_exception_ptr(json::JsonReadError("kaputt")), std::nullopt},
        {"logic", std::make_exception_ptr(std::logic_error("Fehler im Programm")), std::nullopt},
        {"not an exception", std::make_exception_ptr(42), std::nullopt},
    };
    for (const auto& failureCase : cases) {
        EXPECT_EQ(IsCancellation(failureCase.failure), failureCase.cancellation) << failureCase.name;
        if (!failureCase.cancellation) {
            EXPECT_EQ(OutsideFailureLine(failureCase.failure), failureCase.line) << failureCase.name;
        }
    }
}

} // namespace
} // namespace launcher::app
