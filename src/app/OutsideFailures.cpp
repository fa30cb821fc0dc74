/*
 * Sorts a failure that left a run into three groups: a cancellation, which is not reported; an
 * outside failure, which becomes one prefixed line; or neither. It does this by rethrowing the
 * exception_ptr and catching by type.
 */
#include "app/OutsideFailures.h"

#include "common/FailureText.h"
#include "common/Failures.h"
#include "net/HttpClient.h"
#include "net/Url.h"

#include <filesystem>
#include <system_error>

namespace launcher::app {

namespace {
const std::string kLinePrefix = "Der Vorgang wurde abgebrochen: ";
} // namespace

// Both HttpCancelledError and OperationCancelled count as cancellation; every other type does not.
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

// UriFormatError is handled here. Any other failure goes to OutsideFailureText, and when that has
// no text the result is empty, which lets the caller rethrow it.
std::optional<std::string> OutsideFailureLine(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::UriFormatError& error) {
        // An address that a server named and that cannot be an address.
        return kLinePrefix + error.what();
    } catch (...) {
        const auto text = OutsideFailureText(std::current_exception());
        return text ? std::optional(kLinePrefix + *text) : std::nullopt;
    }
}

} // namespace launcher::app
