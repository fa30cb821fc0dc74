#pragma once

// The game world's cloud as the update run's tests meet it: a loopback HTTPS server that serves a real
// folder over WebDAV and can misbehave on single paths, and a fixture with a client folder beside it.

#include "cloud/NextcloudService.h"
#include "common/Text.h"
#include "net/Retry.h"
#include "net/Url.h"
#include "platform/FolderLock.h"
#include "platform/PathText.h"
#include "sync/ClientUpdateRun.h"
#include "sync/DownloadProgress.h"
#include "testkit/Digests.h"
#include "testkit/FakeWindow.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

namespace launcher::sync::testing_support {

using cloud::NextcloudService;

using protocol::PhotinoMessageType;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testkit::ScriptedResponse;

const std::string kSpaceId = "space-1";
const std::string kFolderPath = "/dav/spaces/" + kSpaceId + "/Varnholm";
const std::string kOtherFolderPath = "/dav/spaces/" + kSpaceId + "/Anders";

// How the server writes its listings.
enum class ListingShape {
    SelfFirst,       // the folder's own entry first, as every known server does
    SelfLast,        // the folder's own entry after its content
    WithoutSelf,     // no entry for the folder itself
    SelfAsFullUrl,   // the folder's own entry as a full URL of the cloud
    OtherFolder,     // the entries of another folder
    RedirectToSlash, // a folder address without its slash is answered with 301, as by Apache's mod_dav
};

using platform::PathFromUtf8;
using platform::Utf8FromPath;
using testkit::Sha1Hex;

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The game world's cloud: the drives list naming the "+client" space, and that space's "Varnholm" folder
// served over WebDAV from a real folder (PROPFIND with names and SHA-1 checksums, GET of the files).
// Single paths can be made to misbehave.
class FakeClientSpace {
public:
    FakeClientSpace()
        : server_([this](const testkit::ReceivedRequest& request) { return Answer(request); }) {}

    void AddFile(const std::string& relativePath, const std::string& content) {
        cloud_.WriteFile(relativePath, content);
    }
    void RemoveFile(const std::string& relativePath) {
        std::filesystem::remove(cloud_.Path() / relativePath);
    }
    void AddFolder(const std::string& relativePath) {
        std::filesystem::create_directories(cloud_ / relativePath);
    }
    // Listed without a checksums property.
    void WithoutChecksum(const std::string& relativePath) {
        Locked([&] { withoutChecksum_.insert(relativePath); });
    }
    // Every entry is named by its address alone, without oc:name, as by a plain WebDAV server.
    void NameByAddressOnly() {
        Locked([&] { namedByAddressOnly_ = true; });
    }
    // Listed with its ETag and size, but without a checksums property.
    void WithSizeButWithoutChecksum(const std::string& relativePath) {
        Locked([&] { sizeOnly_.insert(relativePath); });
    }
    // Listed under another oc:name.
    void ListAs(const std::string& relativePath, const std::string& name) {
        Locked([&] { listedNames_[relativePath] = name; });
    }
    // The listings of subfolders are answered after a pseudo-random wait of up to maximumWait, so that
    // answers to requests sent together arrive in another order than they were asked for.
    void DelayListingsOfSubfolders(unsigned seed, std::chrono::milliseconds maximumWait) {
        Locked([&] {
            delays_.seed(seed);
            maximumDelay_ = maximumWait;
        });
    }
    // Requests of this method for this path (below the Varnholm folder) get the response.
    void Override(const std::string& method, const std::string& relativePath, ScriptedResponse response) {
        Locked([&] { overrides_[method + " " + relativePath] = std::move(response); });
    }
    void SetShape(ListingShape shape) {
        Locked([&] { shape_ = shape; });
    }
    // The listing of the folder holds one more file entry, with this href and name.
    void AddForeignEntry(const std::string& relativeFolder, const std::string& href,
                         const std::string& name) {
        Locked([&] { foreign_[relativeFolder].emplace_back(href, name); });
    }
    // The folder, and every folder in it, holds one more folder: the listing never ends.
    void MakeEndless(const std::string& relativeFolder) {
        AddFolder(relativeFolder);
        Locked([&] { endless_ = relativeFolder; });
    }

    // The next requests of this method for this path get the responses in turn, then the usual answer.
    void OverrideNext(const std::string& method, const std::string& relativePath,
                      std::vector<ScriptedResponse> responses) {
        Locked([&] { queued_[method + " " + relativePath] = std::move(responses); });
    }
    // GETs of this path wait until the gate opens before they are answered.
    void HoldDownloads(const std::string& relativePath, std::shared_future<void> gate) {
        Locked([&] {
            heldPath_ = relativePath;
            gate_ = std::move(gate);
        });
    }
    void ClearOverrides() {
        Locked([&] {
            overrides_.clear();
            queued_.clear();
        });
    }
    // The requests of the method for the path, in order.
    std::vector<testkit::ReceivedRequest> RequestsFor(const std::string& method,
                                                      const std::string& relativePath) const {
        std::vector<testkit::ReceivedRequest> found;
        for (auto& request : server_.Requests()) {
            if (request.method == method &&
                net::PercentDecode(request.Path()) == kFolderPath + "/" + relativePath) {
                found.push_back(request);
            }
        }
        return found;
    }

    BuildSettings Settings() const {
        BuildSettings settings;
        settings.cloudBaseAddress = server_.Origin();
        settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
        return settings;
    }
    // Requests of the method for the space's WebDAV tree.
    std::size_t RequestCount(const std::string& method) const {
        const auto requests = server_.Requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
                return request.method == method && request.Path().starts_with(kFolderPath);
            }));
    }
    // The paths below the Varnholm folder requested with the method, percent-decoded.
    std::set<std::string> RequestedPaths(const std::string& method) const {
        std::set<std::string> paths;
        for (const auto& request : server_.Requests()) {
            const std::string path = net::PercentDecode(request.Path());
            if (request.method == method && path.starts_with(kFolderPath)) {
                paths.insert(WithoutSlashes(path.substr(kFolderPath.size())));
            }
        }
        return paths;
    }
    // Waits until the server has received at least count requests; false when they did not come.
    bool WaitForRequests(std::size_t count) const { return server_.WaitForRequests(count); }
    std::string Origin() const { return server_.Origin(); }
    std::size_t DrivesRequests() const {
        const auto requests = server_.Requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& request) { return request.Path() == "/graph/v1.0/me/drives"; }));
    }

private:
    template <class Action> void Locked(Action action) {
        const std::scoped_lock lock(mutex_);
        action();
    }

    ScriptedResponse Answer(const testkit::ReceivedRequest& request) {
        if (request.Path() == "/graph/v1.0/me/drives") {
            return ScriptedResponse::Json(
                200,
                nlohmann::json{{"value",
                                {{{"id", "home"}, {"name", "Home"}},
                                 {{"id", kSpaceId}, {"name", "+client"}, {"driveAlias", "project/client"}}}}}
                    .dump());
        }
        const std::string path = net::PercentDecode(request.Path());
        if (!path.starts_with(kFolderPath)) {
            return ScriptedResponse::Text(404, "");
        }
        const std::string relative = WithoutSlashes(path.substr(kFolderPath.size()));
        if (request.method == "PROPFIND" && !relative.empty()) {
            std::this_thread::sleep_for(NextListingDelay());
        }
        std::shared_future<void> gate;
        {
            const std::scoped_lock lock(mutex_);
            if (request.method == "GET" && relative == heldPath_) {
                gate = gate_;
            }
        }
        if (gate.valid()) {
            gate.wait();
        }
        {
            const std::scoped_lock lock(mutex_);
            if (auto queued = queued_.find(request.method + " " + relative);
                queued != queued_.end() && !queued->second.empty()) {
                ScriptedResponse next = queued->second.front();
                queued->second.erase(queued->second.begin());
                return next;
            }
            if (const auto found = overrides_.find(request.method + " " + relative);
                found != overrides_.end()) {
                return found->second;
            }
        }
        const auto local = cloud_ / relative;
        if (request.method == "PROPFIND" && IsEndless(relative)) {
            return EndlessMultistatus(relative);
        }
        if (request.method == "PROPFIND" && std::filesystem::is_directory(local)) {
            if (Shape() == ListingShape::RedirectToSlash && !request.Path().ends_with('/')) {
                auto moved =
                    ScriptedResponse::Text(301, "<html><body>Moved Permanently</body></html>", "text/html");
                moved.headers.emplace_back("Location", server_.Origin() + request.Path() + "/");
                return moved;
            }
            // Without a body, a PROPFIND asks for all properties, and the ownCloud ones are not among them.
            return Multistatus(relative, !request.body.empty());
        }
        if (request.method == "GET" && std::filesystem::is_regular_file(local)) {
            return ServeFile(request, ReadAll(local));
        }
        return ScriptedResponse::Text(404, "");
    }

    static std::string Etag(const std::string& content) { return "\"" + Sha1Hex(content) + "\""; }

    // The file whole, or from a requested offset on while If-Range names its current ETag.
    static ScriptedResponse ServeFile(const testkit::ReceivedRequest& request, const std::string& content) {
        const std::string etag = Etag(content);
        const std::string range = request.Header("Range");
        if (range.empty() || request.Header("If-Range") != etag) {
            auto whole = ScriptedResponse::Text(200, content, "application/octet-stream");
            whole.headers.emplace_back("ETag", etag);
            return whole;
        }
        const std::size_t first = std::stoul(range.substr(std::string("bytes=").size()));
        auto rest = ScriptedResponse::Text(206, content.substr(std::min(first, content.size())),
                                           "application/octet-stream");
        rest.headers.emplace_back("ETag", etag);
        rest.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(content.size() - 1) + "/" +
                                                       std::to_string(content.size()));
        return rest;
    }

    static std::string WithoutSlashes(std::string text) {
        while (!text.empty() && text.front() == '/') {
            text.erase(0, 1);
        }
        while (!text.empty() && text.back() == '/') {
            text.pop_back();
        }
        return text;
    }

    std::chrono::milliseconds NextListingDelay() {
        const std::scoped_lock lock(mutex_);
        if (maximumDelay_.count() == 0) {
            return {};
        }
        return std::chrono::milliseconds(delays_() % static_cast<unsigned>(maximumDelay_.count() + 1));
    }

    ListingShape Shape() const {
        const std::scoped_lock lock(mutex_);
        return shape_;
    }
    bool IsEndless(const std::string& relative) const {
        const std::scoped_lock lock(mutex_);
        return endless_ && (relative == *endless_ || relative.starts_with(*endless_ + "/"));
    }

    static std::string Href(const std::string& relative, bool collection,
                            const std::string& folderPath = kFolderPath) {
        std::string href = folderPath;
        std::size_t start = 0;
        while (start < relative.size()) {
            const auto end = std::min(relative.find('/', start), relative.size());
            href += "/" + net::PercentEncodeDataString(relative.substr(start, end - start));
            start = end + 1;
        }
        return collection ? href + "/" : href;
    }

    static std::string Response(const std::string& href, const std::string& props) {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }

    static std::string CollectionProps(const std::string& name) {
        return "<oc:name>" + name + "</oc:name><d:resourcetype><d:collection/></d:resourcetype>";
    }

    static std::string FileProps(const std::string& name, const std::optional<std::string>& content,
                                 bool withChecksum = true) {
        std::string props = "<oc:name>" + name + "</oc:name><d:resourcetype/>";
        if (content) {
            props += "<d:getetag>" + Etag(*content) + "</d:getetag><d:getcontentlength>" +
                     std::to_string(content->size()) + "</d:getcontentlength>";
        }
        if (content && withChecksum) {
            props += "<oc:checksums><oc:checksum>SHA1:" + Sha1Hex(*content) +
                     " MD5:00</oc:checksum></oc:checksums>";
        }
        return props;
    }

    std::string Entry(const std::string& relative, const std::string& name, bool collection,
                      const std::string& href, bool ownCloudProperties) const {
        const std::scoped_lock lock(mutex_);
        const std::string listedName = listedNames_.contains(relative) ? listedNames_.at(relative) : name;
        std::string props = collection ? CollectionProps(listedName)
                                       : FileProps(listedName,
                                                   withoutChecksum_.contains(relative)
                                                       ? std::nullopt
                                                       : std::optional(ReadAll(cloud_ / relative)),
                                                   !sizeOnly_.contains(relative));
        if (!ownCloudProperties) {
            props = collection ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
        }
        if (ownCloudProperties && namedByAddressOnly_) {
            props.erase(0, props.find("</oc:name>") + std::string_view("</oc:name>").size());
        }
        return Response(href, props);
    }

    ScriptedResponse Multistatus(const std::string& relative, bool ownCloudProperties) const {
        const ListingShape shape = Shape();
        const std::string folderPath = shape == ListingShape::OtherFolder ? kOtherFolderPath : kFolderPath;
        const auto selfEntry = [&] {
            const std::string href = Href(relative, true, folderPath);
            return Entry(relative, Utf8FromPath(PathFromUtf8(relative).filename()), true,
                         shape == ListingShape::SelfAsFullUrl ? server_.Origin() + href : href,
                         ownCloudProperties);
        };
        std::string entries;
        std::vector<std::filesystem::directory_entry> children(
            std::filesystem::directory_iterator(cloud_ / relative), {});
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            const auto name = Utf8FromPath(child.path().filename());
            const std::string childRelative = relative.empty() ? name : relative + "/" + name;
            entries += Entry(childRelative, name, child.is_directory(),
                             Href(childRelative, child.is_directory(), folderPath), ownCloudProperties);
        }
        {
            const std::scoped_lock lock(mutex_);
            if (const auto found = foreign_.find(relative); found != foreign_.end()) {
                for (const auto& [href, name] : found->second) {
                    entries += Response(href, FileProps(name, "fremd"));
                }
            }
        }
        if (shape == ListingShape::SelfLast) {
            entries += selfEntry();
        } else if (shape != ListingShape::WithoutSelf) {
            entries = selfEntry() + entries;
        }
        return MultistatusOf(entries);
    }

    static ScriptedResponse MultistatusOf(const std::string& entries) {
        return ScriptedResponse::Text(
            207,
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">)" +
                entries + "</d:multistatus>",
            "application/xml; charset=utf-8");
    }

    static ScriptedResponse EndlessMultistatus(const std::string& relative) {
        const std::string name = Utf8FromPath(PathFromUtf8(relative).filename());
        return MultistatusOf(Response(Href(relative, true), CollectionProps(name)) +
                             Response(Href(relative + "/" + name, true), CollectionProps(name)));
    }

    testkit::TempFolder cloud_;
    mutable std::mutex mutex_;
    std::set<std::string> withoutChecksum_;
    std::set<std::string> sizeOnly_;
    std::map<std::string, std::string> listedNames_;
    std::map<std::string, ScriptedResponse> overrides_;
    std::map<std::string, std::vector<ScriptedResponse>> queued_;
    std::string heldPath_;
    std::shared_future<void> gate_;
    ListingShape shape_ = ListingShape::SelfFirst;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> foreign_;
    std::optional<std::string> endless_;
    bool namedByAddressOnly_ = false;
    std::minstd_rand delays_;
    std::chrono::milliseconds maximumDelay_{0};
    testkit::HttpsTestServer server_;
};

class ClientUpdateTest : public testing::Test {
protected:
    ClientUpdateTest() {
        std::filesystem::create_directories(client);
        // Tries again at once, so failures that outlast every try do not wait for the back-off.
        service.MainClient().SetRetryPolicy(net::RetryPolicy{.maximumAttempts = 4,
                                                             .firstWait = std::chrono::milliseconds(5),
                                                             .longestRetryAfter = std::chrono::seconds(60)});
    }

    void Run() { service.UpdateClientFiles(window, client); }
    std::filesystem::path Local(const std::string& relative) const { return client / PathFromUtf8(relative); }
    // A file below the client folder as the run names it to the player.
    std::string Shown(const std::string& relative) const {
        return Utf8FromPath(Local(relative).lexically_normal());
    }
    void WriteLocal(const std::string& relative, const std::string& content) const {
        std::filesystem::create_directories(Local(relative).parent_path());
        std::ofstream(Local(relative), std::ios::binary) << content;
    }
    std::vector<std::string> LinesWith(const std::string& start) const {
        std::vector<std::string> lines;
        for (const auto& line : window.SentLines()) {
            if (line.starts_with(start)) {
                lines.push_back(line.substr(start.size()));
            }
        }
        return lines;
    }
    // What was sent, without the progress reports that come and go with the line's speed.
    std::vector<protocol::PhotinoMessage> MessagesWithoutProgress() const {
        auto messages = window.SentMessages();
        std::erase_if(messages, [](const auto& message) {
            return message.MessageType == PhotinoMessageType::DOWNLOADPROGRESS;
        });
        return messages;
    }
    std::vector<std::string> CurrentFiles() const {
        std::vector<std::string> files;
        for (const auto& message : window.SentMessages()) {
            if (message.MessageType == PhotinoMessageType::CURRENTFILE) {
                EXPECT_EQ(message.Value, 1);
                files.push_back(message.Message.value_or(""));
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    std::vector<std::string> TemporaryFilesBelow(const std::filesystem::path& folder) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.path().filename().string().ends_with(".tmp")) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    FakeClientSpace space;
    testkit::TempFolder base;
    std::filesystem::path client = base.Path() / "Varnholm" / "client";
    testkit::FakeWindow window;
    NextcloudService service{space.Settings()};
};
} // namespace launcher::sync::testing_support
