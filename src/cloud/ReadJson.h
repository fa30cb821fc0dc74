#pragma once

#include "common/JsonRecords.h"
#include "net/HttpClient.h"
#include "protocol/PhotinoMessage.h"
#include "ui/PhotinoWindow.h"

#include <iostream>
#include <optional>

namespace launcher::cloud {

// Reads a response body into a web answer model with the lean registry; the status code is the
// caller's business. A body that is not JSON or not of T's shape is reported on standard error; for it
// and for a JSON null the player gets a line and the result is nothing.
template <json::JsonRecord T>
std::optional<T> ReadJson(ui::PhotinoWindow& window, const net::HttpResponse& response) {
    std::optional<T> model;
    try {
        model = json::Deserialize<T>(response.body, json::Registry::Lean);
    } catch (const json::JsonReadError& error) {
        std::cerr << "Antwort von '" << response.requestUri << "' konnte nicht gelesen werden: '"
                  << error.what() << "'" << std::endl;
    }
    if (!model) {
        protocol::SendLine(window, "Unverständliche Antwort von '" + response.requestUri + "' - '" +
                                       response.reasonPhrase + "'");
    }
    return model;
}

} // namespace launcher::cloud
