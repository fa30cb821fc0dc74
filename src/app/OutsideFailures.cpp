#include "app/OutsideFailures.h"

#include "common/Failures.h"
#include "net/HttpClient.h"
#include "net/Url.h"

#include <filesystem>
#include <system_error>

namespace launcher::app {

namespace {
const std::string kLinePrefix = "Der Vorgang wurde abgebrochen: ";
} // namespace

bool IsCancellation(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::HttpCancelledError&) {
        return true;
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> OutsideFailureLine(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::HttpError& error) {
        return kLinePrefix + error.what();
    } catch (const net::UriFormatError& error) {
        // An address that a server named and that cannot be an address.
        return kLinePrefix + error.what();
    } catch (const std::filesystem::filesystem_error& error) {
        std::string line = kLinePrefix + "Dateifehler";
        if (!error.path1().empty()) {
            line += " bei '" + error.path1().string() + "'";
        }
        return line + ": " + error.code().message();
    } catch (const std::system_error& error) {
        return kLinePrefix + error.what();
    } catch (const OutsideWorldError& error) {
        return kLinePrefix + error.what();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace launcher::app
