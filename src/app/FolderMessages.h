#pragma once

// The folder messages of the page's settings, which name a folder field in Value: SELECTFOLDER opens the
// folder dialog and answers with the chosen folder, OPENFOLDER shows the stored folder in the file
// manager, FULLPATH answers with the full path of the text in Message. Relative folders are taken below
// the base directory. A message that names no field gets a line for the player.

#include "protocol/PhotinoMessage.h"
#include "state/ConfigurationService.h"
#include "ui/PhotinoWindow.h"

#include <filesystem>

namespace launcher::app {

void HandleSelectFolder(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message,
                        const state::ConfigurationService& configuration,
                        const std::filesystem::path& baseDirectory);
void HandleOpenFolder(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message,
                      const state::ConfigurationService& configuration,
                      const std::filesystem::path& baseDirectory);
void HandleFullPath(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message,
                    const std::filesystem::path& baseDirectory);

} // namespace launcher::app
