/*
 * Parses JSON text and writes JSON values, turning every parser failure into a JsonReadError that
 * gives only a byte position and never quotes the text. ParseJson first drops a UTF-8 byte order
 * mark, then runs a cheap character scan that rejects too deep nesting before the recursive parser
 * builds anything. The two writers differ only in indentation, and both replace broken UTF-8
 * instead of failing. KindName supplies the German phrase for a value's kind that ThrowWrongKind
 * puts into its messages.
 */
#include "common/JsonRecords.h"

namespace launcher::json {

namespace {
// Both integer kinds, signed and unsigned, share one phrase, so a message never tells them apart.
std::string_view KindName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "ein Objekt";
    case nlohmann::json::value_t::array:
        return "eine Liste";
    case nlohmann::json::value_t::string:
        return "ein Text";
    case nlohmann::json::value_t::boolean:
        return "ein Wahrheitswert";
    case nlohmann::json::value_t::number_float:
        return "eine Kommazahl";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "eine ganze Zahl";
    default:
        return "ein unbekannter Wert";
    }
}

// Looks at the nesting of arrays and objects before anything is built, outside of strings. A text
// that is not JSON at all is left to the parser, which names the fault.
void RequireNestingWithinLimit(std::string_view text) {
    // Counts opened brackets less closed ones outside strings; only an opening can throw, so with
    // the limit of 64 the 65th unclosed '[' or '{' fails, reporting its 1-based byte position.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t position = 0; position < text.size(); ++position) {
        const char character = text[position];
        if (inString) {
            // The character after a backslash is skipped, so in "a\"[" the escaped quote does not
            // end the string and the '[' after it is not counted.
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                inString = false;
            }
        } else if (character == '"') {
            inString = true;
        } else if (character == '[' || character == '{') {
            if (++depth > kMaximumJsonDepth) {
                throw JsonReadError("Das JSON ist tiefer als " + std::to_string(kMaximumJsonDepth) +
                                    " Ebenen verschachtelt (Byte " + std::to_string(position + 1) + ").");
            }
        } else if (character == ']' || character == '}') {
            // Stray closers may drive the count below zero; the scan does not object and leaves
            // that fault to the parser.
            --depth;
        }
    }
}
} // namespace

nlohmann::json ParseJson(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) {
        // Removed before the depth scan and the parse, so the byte positions in both messages
        // count from after the mark.
        text.remove_prefix(byteOrderMark.size());
    }
    RequireNestingWithinLimit(text);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // The parser's own message quotes what it read last; only the position is passed on.
        throw JsonReadError("Kein gültiges JSON (Fehler bei Byte " + std::to_string(error.byte) + ").");
    } catch (const nlohmann::json::exception&) {
        // Any other library exception gets a message without a position.
        throw JsonReadError("Kein gültiges JSON.");
    }
}

std::string WriteIndented(const nlohmann::ordered_json& value) {
    // Indent of two spaces, non-ASCII written as UTF-8 rather than escaped, and the replace
    // handler substitutes broken UTF-8 instead of throwing.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string WriteCompact(const nlohmann::json& value) {
    // An indent of -1 puts the whole value on one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {
void ThrowWrongKind(std::string_view expected, const nlohmann::json& value) {
    throw JsonReadError("Erwartet war " + std::string(expected) + ", gefunden wurde " +
                        std::string(KindName(value)) + ".");
}
} // namespace detail

} // namespace launcher::json
