// "config.json" and the CONFIGURATION message: the precise JSON record reader through
// state::ReadLauncherConfig.

#include "FuzzSupport.h"
#include "state/ConfigurationService.h"

#include <optional>

using launcher::state::LauncherConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<LauncherConfig> config;
    try {
        config = launcher::state::ReadLauncherConfig(launcher::fuzz::AsText(data, size));
    } catch (const launcher::json::JsonReadError&) {
        return 0;
    }
    if (config) {
        // A configuration that was read is saved as it is and read again at the next start.
        const std::optional<LauncherConfig> again =
            launcher::state::ReadLauncherConfig(launcher::json::Serialize(*config));
        launcher::fuzz::Require(again == config, "a saved configuration reads back as itself");
    }
    return 0;
}
