/*
 * Sends each page message to its handler and carries the longer flows: sign-in with file sync,
 * saving the configuration after folder checks, window moves, and starting the game through
 * profiles of the client launcher. One stop source cancels the cloud service, the processes, the
 * self-update and the forum, and it reaches the general HTTP client through a stop callback.
 * Dispose requests that stop, drops the client under its mutex and closes the log. The atomic
 * busy_ flag allows only one self-update or file run at a time, and START is refused while it is
 * held.
 */
#include "app/LauncherService.h"

#include "app/FolderMessages.h"
#include "game/PluginUpdate.h"
#include "game/ReleaseDownloads.h"
#include "net/HttpLoggingHandler.h"
#include "platform/PathText.h"
#include "platform/UserFolders.h"
#include "state/FolderSafety.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace launcher::app {

using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;

namespace {
// The client stops on the token it is given, which the constructor links to the service's stop
// source.
std::shared_ptr<net::HttpClient> MakeGeneralHttpClient(const BuildSettings& settings, std::stop_token stop) {
    return std::make_shared<net::HttpClient>(net::MakeLoggingCurlHandler(settings.caBundle), std::string(),
                                             std::move(stop));
}

// The log becomes the current one before any member that takes log_ is built.
std::shared_ptr<LogService> OpenProcessLog(const std::filesystem::path& baseDirectory) {
    auto log = std::make_shared<LogService>(baseDirectory / "log.txt");
    LogService::SetCurrent(log);
    return log;
}

// These are the same names FolderLabel gives, so lines from both places name a field the same way.
const std::string kClassicUoLabel = "ClassicUO Launcher";
const std::string kUltimaOnlineLabel = "Ultima Online";

// Widening to 64 bits before adding keeps the sum from overflowing. For example, 2147483600 plus
// 100 gives 2147483700, which clamps to 2147483647.
std::int32_t ClampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}
} // namespace

// Members are built in their declaration order, not in this list's order. The list reads
// settings_, baseDirectory_, generalHttpClientStop_ and log_ from members, which works only while
// each is declared before the members that use it.
LauncherService::LauncherService(std::filesystem::path baseDirectory, BuildSettings settings,
                                 cloud::LoginOptions loginOptions)
    : baseDirectory_(std::move(baseDirectory)), settings_(std::move(settings)),
      generalHttpClientFollowsStop_(stop_.get_token(), [this] { generalHttpClientStop_.request_stop(); }),
      generalHttpClient_(MakeGeneralHttpClient(settings_, generalHttpClientStop_.get_token())),
      log_(OpenProcessLog(baseDirectory_)), configuration_(baseDirectory_, state::LauncherConfig{}),
      cloud_(
          std::make_unique<cloud::NextcloudService>(settings_, std::move(loginOptions), stop_.get_token())),
      processes_(log_, stop_.get_token()), selfUpdate_(settings_, processes_, stop_.get_token()),
      forum_(settings_, stop_.get_token()) {}

LauncherService::~LauncherService() {
    Dispose();
}

// LOGIN and CHECKFILES differ only in whether every file is hashed. EXIT only closes the window;
// the logout belongs to HandleClosing. Any other type gets a line naming it.
void LauncherService::HandleUiMessage(ui::PhotinoWindow& window, const PhotinoMessage& message) {
    switch (message.MessageType) {
    case PhotinoMessageType::READY:
        HandleReady(window);
        break;
    case PhotinoMessageType::CONFIGURATION:
        HandleConfiguration(window, message);
        break;
    case PhotinoMessageType::MOVEWINDOW:
        HandleMoveWindow(window, message);
        break;
    case PhotinoMessageType::LOGIN:
        HandleLogin(window, false);
        break;
    case PhotinoMessageType::CHECKFILES:
        HandleLogin(window, true);
        break;
    case PhotinoMessageType::START:
        HandleStart(window, message);
        break;
    case PhotinoMessageType::EXIT:
        window.Close();
        break;
    case PhotinoMessageType::SELECTFOLDER:
        HandleSelectFolder(window, message, configuration_, baseDirectory_);
        break;
    case PhotinoMessageType::OPENFOLDER:
        HandleOpenFolder(window, message, configuration_, baseDirectory_);
        break;
    case PhotinoMessageType::FULLPATH:
        HandleFullPath(window, message, baseDirectory_);
        break;
    default:
        protocol::SendLine(window,
                           "Message nicht erkannt: " + protocol::MessageTypeName(message.MessageType));
        break;
    }
}

// When Load reports false, the player gets the hint about the gear. VERSION goes out without text
// when the build has no version, followed by the configuration and the forum's latest update as
// HTML.
void LauncherService::HandleReady(ui::PhotinoWindow& window) {
    if (!configuration_.Load(window)) {
        protocol::SendLine(window, "Über das Zahnrad kannst du deine gewünschte Konfiguration hinterlegen");
    }
    protocol::Send(window, protocol::TextMessage(
                               PhotinoMessageType::VERSION,
                               settings_.version.empty() ? std::nullopt : std::optional(settings_.version)));
    protocol::Send(window,
                   protocol::TextMessage(PhotinoMessageType::CONFIGURATION, configuration_.GetJson()));
    protocol::Send(window,
                   protocol::TextMessage(PhotinoMessageType::FORUMMESSAGE, forum_.FetchLatestUpdateAsHTML()));
}

namespace {
// Takes the login's busy flag if it is free (looking and taking are one step) and gives it back on
// every way out.
class BusyHold {
public:
    // exchange returns the previous value, so held_ is true only for the one caller that turned
    // false into true. A holder that did not take the flag never clears it.
    explicit BusyHold(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
    ~BusyHold() {
        if (held_) {
            busy_ = false;
        }
    }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

    bool Held() const { return held_; }

private:
    std::atomic<bool>& busy_;
    const bool held_;
};
} // namespace

void LauncherService::HandleLogin(ui::PhotinoWindow& window, bool hashEveryFile) {
    // A LOGIN (or a full check) that finds another one's self-update or file run going is dropped
    // without a word.
    {
        // The hold ends with this block, so the flag is free again during the folder checks and
        // the sign-in, and START is allowed then.
        const BusyHold hold(busy_);
        if (!hold.Held()) {
            return;
        }
        if (selfUpdate_.UpdateLauncher(window, baseDirectory_) == update::UpdateOutcome::HandedOver) {
            return; // the new launcher has taken over and this one is closing
        }
    }
    // A "config.json" written by hand can name a folder that the configuration row refuses.
    if (!IsSafeToManage(platform::PathFromUtf8(configuration_.getCUOLauncherPath()), kClassicUoLabel,
                        window) ||
        !IsSafeToManage(platform::PathFromUtf8(configuration_.getUOPath()), kUltimaOnlineLabel, window)) {
        return;
    }
    protocol::SendLine(window, "Starte Login Flow");
    // A sign-in that fails or leaves no user name ends the flow here, before the second hold.
    if (!cloud_->DoLogin(window) || !cloud_->UserName()) {
        return;
    }
    // Another LOGIN may have taken the flag while this one waited for the browser: only one file run
    // ever writes into the client folder.
    const BusyHold hold(busy_);
    if (!hold.Held()) {
        return;
    }
    // A READY during the sign-in may have read another "config.json".
    const auto clientFolder = platform::PathFromUtf8(configuration_.getUOPath());
    if (!IsSafeToManage(clientFolder, kUltimaOnlineLabel, window)) {
        return;
    }
    // The verified file index lives in the base directory. hashEveryFile is true only for
    // CHECKFILES, and reads stays null.
    cloud_->UpdateClientFiles(
        window, clientFolder,
        sync::LocalFileChecks{.indexFile = baseDirectory_ / sync::kVerifiedFileIndexName,
                              .hashEveryFile = hashEveryFile,
                              .reads = nullptr});
    // The plugin update runs after the file run, while the busy flag is still held.
    UpdatePlugin(window);
}

// The notification goes out first; the logout is handed to startRun instead of running inside this
// call.
void LauncherService::HandleClosing(ui::PhotinoWindow& window, const RunStarter& startRun) {
    window.SendNotification("Varnholm Launcher", "Logge aus");
    startRun([this] { cloud_->Logout(); });
}

// A missing or unreadable Message gets the report line. A configuration whose folders fail
// AssertFolders is not saved. After a save, the stored JSON goes back so the page shows what was
// kept.
void LauncherService::HandleConfiguration(ui::PhotinoWindow& window, const PhotinoMessage& message) {
    const auto config = message.Message ? state::ReadLauncherConfig(*message.Message) : std::nullopt;
    if (!config) {
        protocol::SendLine(window, "Fehler bei der internen Übermittlung der Konfiguration. Bitte melden!");
        return;
    }
    if (!AssertFolders(*config, window)) {
        return;
    }
    configuration_.Save(*config);
    protocol::SendLine(window, "Konfiguration gespeichert");
    protocol::Send(window,
                   protocol::TextMessage(PhotinoMessageType::CONFIGURATION, configuration_.GetJson()));
}

void LauncherService::HandleMoveWindow(ui::PhotinoWindow& window, const PhotinoMessage& message) {
    // Returns only when both distances are present and zero. A missing distance compares unequal
    // to 0, so the move goes on and that axis is placed at 0.
    if (message.Value == 0 && message.NextValue == 0) {
        return;
    }
    // One step on the window thread: moves that overlap all add up.
    window.ChangeLocation([&message](ui::WindowPoint location) {
        // A missing distance places the window at 0 on that axis, as the page has always relied on.
        const std::int32_t x = message.Value ? ClampToInt32(std::int64_t{location.x} + *message.Value) : 0;
        const std::int32_t y =
            message.NextValue ? ClampToInt32(std::int64_t{location.y} + *message.NextValue) : 0;
        return ui::WindowPoint{x, y};
    });
}

void LauncherService::HandleStart(ui::PhotinoWindow& window, const PhotinoMessage& message) {
    // The game must not start on client files that a LOGIN is replacing.
    if (busy_) {
        protocol::SendLine(window, "Bitte warte, bis der Dateiabgleich abgeschlossen ist");
        return;
    }
    // Value 1 starts the live server's profile and 2 the test server's. Any other code is reported
    // with its number, or with empty text when it is missing.
    if (message.Value == 1) {
        protocol::SendLine(window, "Starte den ClassicUO Client");
        DoStartUO(window, true);
    } else if (message.Value == 2) {
        protocol::SendLine(window, "Starte den ClassicUO Client für den Testserver");
        DoStartUO(window, false);
    } else {
        const auto code = message.Value ? std::to_string(*message.Value) : std::string();
        protocol::SendLine(window, "Unbekannter Startcode '" + code + "'. Bitte melden!");
    }
}

// absolute resolves a relative stored path against the process's current directory, not against
// baseDirectory_.
std::filesystem::path LauncherService::ClassicUoLauncherFolder() {
    return std::filesystem::absolute(platform::PathFromUtf8(configuration_.getCUOLauncherPath()));
}

// Installs the ClassicUO launcher when its executable is missing, has it store the profile of the
// chosen server, then has it play that profile, which closes the window. A profile step that fails or
// outlasts its limit ends the start without a word (the ClassicUO launcher shows its own errors). A
// failed download leaves as an exception.
void LauncherService::DoStartUO(ui::PhotinoWindow& window, bool live,
                                std::chrono::milliseconds profileStepLimit) {
    // An empty result here is read as an operating system the launcher does not know.
    const auto launcher = game::ClassicUoLauncherIn(ClassicUoLauncherFolder());
    if (!launcher) {
        protocol::SendLine(window, "Aktuelles Betriebssystem konnte nicht erkannt werden!");
        return;
    }
    // Only a missing or non-regular executable starts the download; an existing one is used as it
    // is.
    if (!std::filesystem::is_regular_file(launcher->executable)) {
        DownloadClassicUO(window, ClassicUoLauncherFolder(),
                          game::ClassicUoDownloadAddress(settings_.classicUoReleaseHost, launcher->kind));
    }
    const auto server = game::SelectGameServer(live, settings_);
    protocol::SendLine(window, "Profil für '" + server.profileName +
                                   "' wird im ClassicUOLauncher gespeichert; falls das Profil zum ersten Mal "
                                   "angelegt wird, öffnet sich der Launcher und erlaubt dir auf Wunsch deine "
                                   "Zugangsdaten zu hinterlegen");
    // This first run stores the profile. It gets no window and profileStepLimit as its limit, and
    // a false result ends the start without a line.
    if (!processes_.StartProcess(launcher->executable,
                                 BuildVarnholmProfileParameters(server.profileName, server.host, server.port),
                                 nullptr, true, profileStepLimit)) {
        return;
    }
    // The stored profile names the plugin now; later profiles need not name it again.
    pluginInstalled_ = false;
    protocol::SendLine(window, "Profil '" + server.profileName + "' wird im ClassicUOLauncher gestartet...");
    // On success the window closes, which ends the launcher; a failure has been shown on the window.
    processes_.StartProcess(launcher->executable, BuildVarnholmProfileStartParameters(server.profileName),
                            &window, false, std::chrono::milliseconds::zero());
}

std::filesystem::path LauncherService::GetPluginDllPath() {
    return game::PluginDllPath(ClassicUoLauncherFolder());
}

std::vector<std::string> LauncherService::BuildVarnholmProfileParameters(const std::string& profileName,
                                                                         const std::string& server,
                                                                         int port) {
    // pluginInstalled_ goes into the parameters, so a profile stored after a plugin update can
    // name the plugin; DoStartUO clears the flag once a profile has been stored.
    return game::ProfileParameters(profileName, server, port, configuration_.getUOPath(), pluginInstalled_,
                                   GetPluginDllPath());
}

std::vector<std::string>
LauncherService::BuildVarnholmProfileStartParameters(const std::string& profileName) {
    return game::ProfileStartParameters(profileName);
}

void LauncherService::DownloadClassicUO(ui::PhotinoWindow& window, const std::filesystem::path& targetFolder,
                                        const std::string& downloadAddress) {
    // Copying the pointer under the mutex keeps the client alive for the whole download, even if
    // Dispose resets the member in the meantime.
    const auto client = GeneralHttpClient();
    game::DownloadClassicUO(window, game::RequireClient(client), targetFolder, downloadAddress,
                            settings_.gameArchiveDownloadLimit);
}

void LauncherService::UpdatePlugin(ui::PhotinoWindow& window) {
    // The plugin archive uses the same size limit as the game archive.
    game::UpdatePlugin(window,
                       game::PluginUpdateContext{.releaseAddress = game::PluginReleaseAddress(settings_),
                                                 .launcherFolder = ClassicUoLauncherFolder(),
                                                 .client = GeneralHttpClient(),
                                                 .pluginInstalled = pluginInstalled_,
                                                 .archiveSizeLimit = settings_.gameArchiveDownloadLimit});
}

bool LauncherService::AssertFolders(const state::LauncherConfig& config, ui::PhotinoWindow& window) {
    // The && short-circuits: when the first folder fails, the second is neither checked nor
    // created, so the player sees one line at a time.
    return AssertFolder(config.ClassicUOLauncherPath, kClassicUoLabel, window) &&
           AssertFolder(config.UltimaOnlinePath, kUltimaOnlineLabel, window);
}

bool LauncherService::IsSafeToManage(const std::filesystem::path& folder, const std::string& label,
                                     ui::PhotinoWindow& window) {
    // The folder is checked against the base directory and the user's home folders. Any finding is
    // shown with its reason and refuses the folder.
    const auto unsafe = state::FindUnsafeFolder(folder, baseDirectory_, platform::HomeFolders());
    if (unsafe) {
        protocol::SendLine(window, "Der Pfad zu " + label + " '" + platform::Utf8FromPath(folder) + "' " +
                                       std::string(state::RefusalReason(*unsafe)));
    }
    return !unsafe;
}

bool LauncherService::AssertFolder(const std::optional<std::string>& path, const std::string& label,
                                   ui::PhotinoWindow& window) {
    // A missing path and an empty text are both refused as empty.
    if (!path || path->empty()) {
        protocol::SendLine(window, "Der Pfad zu " + label + " darf nicht leer sein!");
        return false;
    }
    // The folder is resolved against baseDirectory_, and its safety is checked before its status
    // is read or anything is created.
    const auto folder = state::ResolveBelow(baseDirectory_, *path);
    if (!IsSafeToManage(folder, label, window)) {
        return false;
    }
    // For a path that does not exist, status reports not found instead of throwing, so the checks
    // below see three cases: not a directory, a directory, or missing.
    const auto status = std::filesystem::status(folder);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        protocol::SendLine(window, "Der Pfad zu " + label + " '" + platform::Utf8FromPath(folder) +
                                       "' muss auf ein Verzeichnis zeigen!");
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        return true;
    }
    // On failure create_directories throws filesystem_error, which leaves this method without
    // sending the line.
    std::filesystem::create_directories(folder);
    protocol::SendLine(window, "Der Pfad zu " + label + " '" + platform::Utf8FromPath(folder) +
                                   "' existiert noch nicht und wurde angelegt.");
    return true;
}

void LauncherService::WriteToLog(const std::string& category, const std::string& text) {
    log_->Write(category, text);
}

// Returns a copy taken under the mutex; after Dispose the copy is null.
std::shared_ptr<net::HttpClient> LauncherService::GeneralHttpClient() const {
    const std::scoped_lock lock(generalHttpClientMutex_);
    return generalHttpClient_;
}

// The stop comes first so that running requests end, and then the client is dropped. Runs that
// copied the pointer keep the client until they finish.
void LauncherService::Dispose() {
    stop_.request_stop();
    {
        const std::scoped_lock lock(generalHttpClientMutex_);
        generalHttpClient_.reset();
    }
    log_->Dispose();
}

} // namespace launcher::app
