#include "app/FolderMessages.h"

#include "app/FolderFields.h"
#include "common/Text.h"
#include "platform/FileManager.h"
#include "platform/PathText.h"
#include "state/FolderSafety.h"

#include <system_error>

namespace launcher::app {

using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;

namespace {
// The field a folder message names; a line for the player when it names none.
std::optional<FolderField> RequireFolderField(ui::PhotinoWindow& window, const PhotinoMessage& message) {
    const auto field = FolderFieldOf(message.Value);
    if (!field) {
        const auto code = message.Value ? std::to_string(*message.Value) : std::string();
        protocol::SendLine(window, "Unbekanntes Ordnerfeld '" + code + "'. Bitte melden!");
    }
    return field;
}

std::optional<std::string> PathText(const std::optional<std::filesystem::path>& path) {
    return path ? std::optional(platform::Utf8FromPath(*path)) : std::nullopt;
}

// Whether the folder's UTF-8 text names it again: bytes that are not UTF-8 cannot be sent, and a name
// with a lone UTF-16 surrogate (Windows) comes back from its text as another folder.
bool TextNamesFolder(const std::filesystem::path& folder) {
    const auto text = platform::Utf8FromPath(folder);
    return IsUtf8(text) && platform::PathFromUtf8(text) == folder;
}
} // namespace

void HandleSelectFolder(ui::PhotinoWindow& window, const PhotinoMessage& message,
                        const state::ConfigurationService& configuration,
                        const std::filesystem::path& baseDirectory) {
    const auto field = RequireFolderField(window, message);
    if (!field) {
        return;
    }
    // The dialog opens where the field points now, edited or not.
    const std::string shown =
        message.Message.value_or(ConfiguredPath(configuration.Current(), *field).value_or(""));
    const auto start = NearestExistingFolder(state::FullFolderPath(baseDirectory, shown));
    // The future ends at the player's answer or when the window closes; no other run waits for it.
    auto chosen = window.ChooseFolder(FolderDialogTitle(*field), start).get();
    if (chosen && !TextNamesFolder(*chosen)) {
        // The page could only show it garbled, and a garbled path would be stored as another folder.
        protocol::SendLine(window, "Der Name des gewählten Ordners enthält Zeichen, die der Launcher nicht "
                                   "übernehmen kann. Bitte wähle einen anderen Ordner.");
        chosen.reset();
    }
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::SELECTFOLDER, static_cast<std::int32_t>(*field),
                                          std::nullopt, PathText(chosen)});
}

void HandleOpenFolder(ui::PhotinoWindow& window, const PhotinoMessage& message,
                      const state::ConfigurationService& configuration,
                      const std::filesystem::path& baseDirectory) {
    const auto field = RequireFolderField(window, message);
    if (!field) {
        return;
    }
    const std::string label = FolderLabel(*field);
    const auto configured =
        state::FullFolderPath(baseDirectory, ConfiguredPath(configuration.Current(), *field).value_or(""));
    // Only the stored folder is opened: an edit on the page that was not saved names another one.
    if (message.Message && !SameFolder(state::FullFolderPath(baseDirectory, *message.Message), configured)) {
        protocol::SendLine(window, "Der Ordner für " + label +
                                       " ist noch nicht gespeichert. Bitte zuerst „Speichern“ drücken.");
        return;
    }
    const auto status = std::filesystem::status(configured);
    if (!std::filesystem::exists(status)) {
        protocol::SendLine(window, "Der Ordner für " + label + " '" + platform::Utf8FromPath(configured) +
                                       "' existiert nicht. Beim Speichern wird er angelegt.");
        return;
    }
    if (!std::filesystem::is_directory(status)) {
        protocol::SendLine(window, "Der Pfad zu " + label + " '" + platform::Utf8FromPath(configured) +
                                       "' muss auf ein Verzeichnis zeigen!");
        return;
    }
    try {
        platform::OpenInFileManager(configured);
    } catch (const std::system_error& failure) {
        protocol::SendLine(window,
                           std::string("Der Dateimanager konnte nicht gestartet werden: ") + failure.what());
    }
}

void HandleFullPath(ui::PhotinoWindow& window, const PhotinoMessage& message,
                    const std::filesystem::path& baseDirectory) {
    const auto field = RequireFolderField(window, message);
    if (!field) {
        return;
    }
    const auto fullPath = message.Message && !message.Message->empty()
                              ? std::optional(state::FullFolderPath(baseDirectory, *message.Message))
                              : std::nullopt;
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::FULLPATH, static_cast<std::int32_t>(*field),
                                          message.NextValue, PathText(fullPath)});
}

} // namespace launcher::app
