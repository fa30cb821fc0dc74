#include "forum/FirstArrayElement.h"

#include "common/JsonRecords.h"

#include <string>
#include <utility>
#include <vector>

namespace launcher::forum {

namespace {

// Builds the first element of the outer array from the parser's events, without recursion, and ends
// the parse once it is complete.
class FirstElementBuilder : public nlohmann::json::json_sax_t {
public:
    // Whether the parse ended because the array or its first element was complete.
    bool Finished() const { return finished_; }
    std::optional<nlohmann::json> TakeElement() { return std::move(element_); }

    bool null() override { return Value(nullptr); }
    bool boolean(bool value) override { return Value(value); }
    bool number_integer(number_integer_t value) override { return Value(value); }
    bool number_unsigned(number_unsigned_t value) override { return Value(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override { return Value(value); }
    bool string(string_t& value) override { return Value(std::move(value)); }
    bool binary(binary_t& value) override { return Value(nlohmann::json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) override { return Open(nlohmann::json::object()); }
    bool start_array(std::size_t /*elements*/) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return Open(nlohmann::json::array());
    }
    bool key(string_t& name) override {
        memberSlot_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() override { return Close(); }
    bool end_array() override {
        if (depth_ == 1) {
            // The outer array ends without an element.
            finished_ = true;
            return false;
        }
        return Close();
    }

    bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                     const nlohmann::json::exception& /*error*/) override {
        // The parser's own message quotes what it read last; only the position is passed on.
        throw json::JsonReadError("Kein gültiges JSON (Fehler bei Byte " + std::to_string(position) + ").");
    }

private:
    // A scalar: the whole first element at the outer level, a part of it below.
    bool Value(nlohmann::json value) {
        RequireInsideArray(value);
        Place(std::move(value));
        return !CompletesElement();
    }

    bool Open(nlohmann::json container) {
        RequireInsideArray(container);
        if (++depth_ > json::kMaximumJsonDepth) {
            throw json::JsonReadError("Das JSON ist tiefer als " + std::to_string(json::kMaximumJsonDepth) +
                                      " Ebenen verschachtelt.");
        }
        open_.push_back(Place(std::move(container)));
        return true;
    }

    bool Close() {
        open_.pop_back();
        --depth_;
        return !CompletesElement();
    }

    void RequireInsideArray(const nlohmann::json& value) const {
        if (depth_ == 0) {
            json::detail::ThrowWrongKind("eine Liste", value);
        }
    }

    nlohmann::json* Place(nlohmann::json value) {
        if (open_.empty()) {
            element_ = std::move(value);
            return &*element_;
        }
        nlohmann::json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *memberSlot_ = std::move(value);
        return memberSlot_;
    }

    // True once the value just placed or closed was the outer array's first element.
    bool CompletesElement() {
        finished_ = depth_ == 1;
        return finished_;
    }

    int depth_ = 0; // 1 inside the outer array
    bool finished_ = false;
    std::optional<nlohmann::json> element_;
    std::vector<nlohmann::json*> open_; // the element's arrays and objects still open, innermost last
    nlohmann::json* memberSlot_ = nullptr;
};

} // namespace

std::optional<nlohmann::json> ReadFirstArrayElement(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) {
        text.remove_prefix(byteOrderMark.size());
    }
    FirstElementBuilder builder;
    // Not strict: the parse ends with the first element, whatever follows it.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              false);
    if (!builder.Finished()) {
        throw json::JsonReadError("Kein gültiges JSON (es endet vor dem ersten Element der Liste).");
    }
    return builder.TakeElement();
}

} // namespace launcher::forum
