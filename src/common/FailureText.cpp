#include "common/FailureText.h"

#include "common/Failures.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace launcher {

std::optional<std::string> OutsideFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::filesystem::filesystem_error& error) {
        // The standard library's own text is English and technical; the player gets the file and the
        // system's reason.
        std::string text = "Dateifehler";
        if (!error.path1().empty()) {
            text += " bei '" + error.path1().string() + "'";
        }
        return text + ": " + error.code().message();
    } catch (const std::system_error& error) {
        return error.what();
    } catch (const OutsideWorldError& error) {
        return error.what();
    } catch (const std::bad_alloc&) {
        // Memory runs out under pressure from outside (a huge answer, a busy machine): the run ends
        // with a line instead of taking the launcher down.
        return "Nicht genügend Arbeitsspeicher für diesen Vorgang";
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace launcher
