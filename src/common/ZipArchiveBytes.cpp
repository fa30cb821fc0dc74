/*
 * Turns libzip error codes into the player's reasons and makes entry names fit for messages, by
 * cutting long ones and masking control characters. RefuseDamaged joins a reason and an optional
 * shown name into the ArchiveError it throws; Reason on a zip_error_t goes through its libzip
 * code.
 */
#include "common/ZipArchiveBytes.h"

#include "common/ZipExtraction.h"

namespace launcher::zip {
namespace {
// Entry names reach the player's page; longer ones are cut.
constexpr std::size_t kShownNameLength = 200;
} // namespace

std::string Reason(int libzipCode) {
    // Several codes share one reason: EOF, SEEK and READ all read as an archive that ends early;
    // any code not listed shows its number.
    switch (libzipCode) {
    case ZIP_ER_NOZIP:
        return "es ist kein ZIP-Archiv";
    case ZIP_ER_INCONS:
        return "seine Angaben widersprechen sich";
    case ZIP_ER_EOF:
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
        return "es endet vorzeitig";
    case ZIP_ER_CRC:
        return "die Prüfsumme stimmt nicht";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return "die komprimierten Daten sind fehlerhaft";
    case ZIP_ER_COMPNOTSUPP:
        return "das Kompressionsverfahren wird nicht unterstützt";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return "es ist verschlüsselt";
    case ZIP_ER_MULTIDISK:
        return "mehrteilige Archive werden nicht unterstützt";
    case ZIP_ER_MEMORY:
        return "nicht genug Arbeitsspeicher";
    default:
        return "Fehler " + std::to_string(libzipCode) + " der ZIP-Bibliothek";
    }
}

std::string Reason(const zip_error_t* error) {
    return Reason(zip_error_code_zip(error));
}

std::string Shown(std::string_view name) {
    // The cut is by bytes; when it splits a character, trailing continuation bytes go, then the
    // lead byte (0xC0 or above) before them, so no half character remains before the ellipsis.
    std::string shown(name.substr(0, kShownNameLength));
    if (shown.size() < name.size()) {
        const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
        while (!shown.empty() && isContinuation(shown.back())) {
            shown.pop_back();
        }
        if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) {
            shown.pop_back(); // the lead byte of the character that was cut
        }
        shown += "…";
    }
    // Masking runs after the ellipsis is added; its bytes are all 0x80 or above, so it stays
    // intact.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; },
        '?');
    return shown;
}

void RefuseDamaged(const std::string& reason, std::optional<std::string_view> entryName) {
    std::string message = "Das Archiv ist beschädigt: ";
    if (entryName) {
        message += "Eintrag '" + Shown(*entryName) + "': ";
    }
    // Example: "Das Archiv ist beschädigt: Eintrag 'a.txt': die Größe stimmt nicht".
    throw ArchiveError(message + reason);
}

} // namespace launcher::zip
