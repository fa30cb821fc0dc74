#include "common/FailureText.h"

#include "common/Failures.h"
#include "common/Text.h"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace launcher {

namespace {
std::string JsonShapeText(const nlohmann::json::exception& error) {
    return "Daten haben nicht die erwartete Form (JSON-Fehler " + std::to_string(error.id) + ")";
}
} // namespace

std::optional<std::string> OutsideFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::filesystem::filesystem_error& error) {
        // The standard library's own text is English and technical; the player gets the file and the
        // system's reason.
        std::string text = "Dateifehler";
        if (!error.path1().empty()) {
            text += " bei '" + PathForDisplay(error.path1()) + "'";
        }
        return text + ": " + error.code().message();
    } catch (const std::system_error& error) {
        return error.what();
    } catch (const OutsideWorldError& error) {
        return error.what();
    } catch (const nlohmann::json::parse_error& error) {
        // The parser's own message quotes what it read last, which may be a token; only the position
        // is passed on.
        return "Kein gültiges JSON (Fehler bei Byte " + std::to_string(error.byte) + ")";
    } catch (const nlohmann::json::type_error& error) {
        // A server's answer of another shape than expected, or a name from outside that is not UTF-8
        // written as JSON. Misuse of the JSON library by the program (invalid_iterator, other_error)
        // stays a fault of the program.
        return JsonShapeText(error);
    } catch (const nlohmann::json::out_of_range& error) {
        return JsonShapeText(error);
    } catch (const std::bad_alloc&) {
        // Memory runs out under pressure from outside (a huge answer, a busy machine): the run ends
        // with a line instead of taking the launcher down.
        return "Nicht genügend Arbeitsspeicher für diesen Vorgang";
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace launcher
