// The release feed's document of the REDODOruriz plugin: game::ReadPluginRelease.

#include "FuzzSupport.h"
#include "common/JsonRecords.h"
#include "game/PluginRelease.h"

// A JsonReadError counts as an expected refusal of the input; any other exception, crash or
// sanitizer report ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const launcher::game::PluginRelease release =
            launcher::game::ReadPluginRelease(launcher::fuzz::AsText(data, size));
        static_cast<void>(release);
    } catch (const launcher::json::JsonReadError&) {
    }
    return 0;
}
