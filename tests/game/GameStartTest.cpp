/*
 * Checks the argument lists GameStart builds for creating and starting a game profile.
 * SelectGameServer picks the live or test server's name, host and port from BuildSettings, and
 * PluginDllPath gives the plugin library's place below a launcher folder. ProfileParameters adds
 * --plugin only when the installed flag is set and a regular file is at that place.
 * ProfileStartParameters gives the play arguments for the chosen profile.
 */
#include "game/GameStart.h"

#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::game {
namespace {

using testing::ElementsAreArray;
using testkit::TempFolder;

// The argument is UTF-8 text with the system's own separator.
const std::string kSeparator(1, static_cast<char>(std::filesystem::path::preferred_separator));

TEST(ProfileParameters, ProfileArgumentsNameThePluginOnlyWhenNewlyInstalledAndThere) {
    BuildSettings settings;
    settings.liveServerHost = "live.varnholm.test";
    settings.testServerHost = "test.varnholm.test";
    // The launcher folder's name holds a blank and a letter beyond ASCII, as a player's may.
    const TempFolder games;
    // PathFromUtf8 turns the UTF-8 name into a path correctly on each platform, where a plain char
    // string would be read in the local code page on Windows.
    const auto withPlugin = games.Path() / platform::PathFromUtf8("Spiele Ärger");
    const auto withoutPlugin = games.Path() / "leer";
    std::filesystem::create_directories(withPlugin / "REDODOruriz");
    // Only the folder with the non-ASCII name holds the plugin library, so each case's folder
    // decides whether the file exists.
    std::ofstream(withPlugin / "REDODOruriz" / "REDODOruriz.dll") << "plugin";
    const std::string uoFolder = "/spiele/ultima online";

    struct Case {
        bool live;
        bool pluginInstalled;
        std::filesystem::path launcherFolder;
        bool expectPlugin;
    };
    // All eight combinations of server, installed flag and folder. The plugin is expected only
    // where the flag is set and the library exists.
    const std::vector<Case> cases = {
        {true, false, withoutPlugin, false},  {true, true, withoutPlugin, false},
        {true, false, withPlugin, false},     {true, true, withPlugin, true},
        {false, false, withoutPlugin, false}, {false, true, withoutPlugin, false},
        {false, false, withPlugin, false},    {false, true, withPlugin, true},
    };
    for (const auto& [live, pluginInstalled, launcherFolder, expectPlugin] : cases) {
        const auto server = SelectGameServer(live, settings);
        const auto pluginDll = PluginDllPath(launcherFolder);
        // Live and test differ in profile name, host from the settings, and port, 2593 against
        // 2595. Every other argument is the same.
        std::vector<std::string> expected = {
            "create-profile",
            live ? "--name=Varnholm" : "--name=Varnholm Testserver",
            live ? "--server=live.varnholm.test" : "--server=test.varnholm.test",
            live ? "--port=2593" : "--port=2595",
            "--client-version=6.0.14.1",
            "--uo-path=/spiele/ultima online",
            "--encryption-type=0",
            "--set-default",
        };
        if (expectPlugin) {
            // The plugin path is expected as UTF-8 text joined with the system's separator, for
            // example "--plugin=<folder>/REDODOruriz/REDODOruriz.dll" on POSIX.
            expected.push_back("--plugin=" + platform::Utf8FromPath(launcherFolder) + kSeparator +
                               "REDODOruriz" + kSeparator + "REDODOruriz.dll");
        }
        EXPECT_THAT(ProfileParameters(server.profileName, server.host, server.port, uoFolder, pluginInstalled,
                                      pluginDll),
                    ElementsAreArray(expected))
            << "live " << live << ", installed " << pluginInstalled << ", file " << expectPlugin;
        // Starting uses only the profile name chosen by SelectGameServer.
        EXPECT_THAT(ProfileStartParameters(server.profileName),
                    ElementsAreArray({std::string("play"), "--name=" + server.profileName}));
    }
}

TEST(ProfileParameters, AFolderInPlaceOfThePluginLibraryIsNoPlugin) {
    const TempFolder launcherFolder;
    // A directory now stands where the library would be. With the installed flag set, nothing is
    // appended after --set-default, so a path that exists but is not a regular file does not
    // count.
    std::filesystem::create_directories(PluginDllPath(launcherFolder.Path()));
    const auto parameters =
        ProfileParameters("Varnholm", "live", 2593, "/uo", true, PluginDllPath(launcherFolder.Path()));
    EXPECT_EQ(parameters.back(), "--set-default");
}

} // namespace
} // namespace launcher::game
