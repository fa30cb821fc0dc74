#include "sync/RemoteListing.h"

#include "common/Digest.h"
#include "common/Failures.h"
#include "common/RegexPattern.h"
#include "common/Text.h"
#include "net/Url.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace launcher::sync {
namespace {

// ---- Listing ----

// Why a folder's answer is not its listing, for the player.
std::string WhyNotListed(const net::PropfindResult& result) {
    if (result.redirectedTo) {
        return "umgeleitet nach '" + *result.redirectedTo + "'";
    }
    return std::to_string(result.statusCode) + " " + result.reasonPhrase;
}

void ReportRefusedRequest(const std::string& path, const net::PropfindResult& result) {
    const std::string description =
        result.redirectedTo ? WhyNotListed(result)
                            : "PROPFIND WebDAV response - StatusCode: " + std::to_string(result.statusCode) +
                                  ", Description: " + result.reasonPhrase;
    std::cerr << ("Fehler bei der Anfrage '" + path + "': '" + description + "'\n") << std::flush;
}

std::string ChildFolder(const std::string& parentFolder, const std::string& name) {
    return parentFolder.empty() ? name : parentFolder + "/" + name;
}

enum class Place { FolderItself, DirectlyIn, Elsewhere };

Place PlaceOf(const std::optional<std::string>& folder, const std::optional<std::string>& entry) {
    if (!folder || !entry) {
        return Place::Elsewhere;
    }
    if (*entry == *folder) {
        return Place::FolderItself;
    }
    const std::string prefix = *folder + "/";
    if (!entry->starts_with(prefix)) {
        return Place::Elsewhere;
    }
    const std::string_view name = std::string_view(*entry).substr(prefix.size());
    const bool oneName =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
    return oneName ? Place::DirectlyIn : Place::Elsewhere;
}

// The addresses of the subfolders that an answer lists directly in the folder, in document order.
std::vector<std::string> SubfoldersIn(const net::WebDavClient& client, const std::string& folderPath,
                                      const std::vector<net::DavResource>& resources) {
    const auto folder = client.PathOnServer(folderPath);
    std::vector<std::string> subfolders;
    for (const auto& resource : resources) {
        if (resource.isCollection &&
            PlaceOf(folder, client.PathOnServer(resource.href)) == Place::DirectlyIn) {
            subfolders.push_back(resource.href);
        }
    }
    return subfolders;
}

// How many answers the listing may hold ahead of its consumer: enough to keep its requests in flight
// busy, few enough that answers of large folders do not pile up in memory while the consumer is slow.
constexpr std::size_t kLeastAnswersAhead = 16;
constexpr std::size_t kAnswersAheadPerRequest = 2;

// ---- Names and checksums ----

std::string PropertyOrLastHrefSegment(const net::DavResource& resource, std::string_view property) {
    if (const auto* found = resource.FindProperty(net::kOwnCloudNamespace, property)) {
        return found->value;
    }
    if (resource.href.empty()) {
        // A server's entry that names nothing: bad input, reported to the player like any failed answer.
        throw OutsideWorldError("Der WebDAV-Eintrag hat weder die Eigenschaft '" + std::string(property) +
                                "' noch eine Adresse");
    }
    const std::string path = WithoutTrailingSlashes(resource.href);
    const auto slash = path.rfind('/');
    return net::PercentDecode(slash == std::string::npos ? std::string_view(path)
                                                         : std::string_view(path).substr(slash + 1));
}

// One start tag, text with "SHA1:" and the hex digest, one end tag; "." stops at a line feed.
const RegexPattern& WebDavChecksumPropertyRegex() {
    static const RegexPattern pattern("^<[^>]+>.*SHA1:(?<checksum>[a-f0-9]+).*<[^>]+>$",
                                      RegexOptions{.ignoreCase = true});
    return pattern;
}

} // namespace

// Subfolders asked for ahead of the consumer. As soon as a folder's answer is in, all its subfolders are
// put at the front of the queue in document order, so the queue follows the walk's own depth-first
// order. The bound is on the answers: the workers ask for the next queued folder only while fewer than
// maximumAhead folders are on their way or wait to be taken, so a folder with more subfolders than that
// is still listed ahead as the walk goes on. Answers wait, success or failure alike, until the walk
// reaches them and takes them over.
class RemoteListing::AnswersAhead {
public:
    AnswersAhead(const net::WebDavClient& client, std::span<const net::XmlName> properties, bool recurse,
                 std::size_t maximumDepth, std::size_t requestsInFlight)
        : client_(client), properties_(properties), recurse_(recurse), maximumDepth_(maximumDepth),
          maximumAhead_(std::max(kLeastAnswersAhead, requestsInFlight * kAnswersAheadPerRequest)) {
        for (std::size_t index = 0; index < requestsInFlight; ++index) {
            workers_.emplace_back([this] { Work(); });
        }
    }
    ~AnswersAhead() {
        {
            const std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Each worker ends once its request in flight has ended.
    }
    AnswersAhead(const AnswersAhead&) = delete;
    AnswersAhead& operator=(const AnswersAhead&) = delete;

    // The folder at path was answered (at depth below the listed folder): its subfolders are asked for
    // next.
    void Answered(const std::string& path, std::size_t depth, const net::PropfindResult& answer) {
        if (!recurse_ || depth + 1 > maximumDepth_ || !answer.IsListing()) {
            return;
        }
        const auto subfolders = SubfoldersIn(client_, path, answer.resources);
        const std::scoped_lock lock(mutex_);
        auto at = queue_.begin();
        for (const auto& subfolder : subfolders) {
            if (byPath_.contains(subfolder)) {
                continue;
            }
            auto pending = std::make_shared<Pending>(Pending{.path = subfolder,
                                                             .depth = depth + 1,
                                                             .state = State::Queued,
                                                             .answer = {},
                                                             .failure = nullptr});
            byPath_.emplace(subfolder, pending);
            at = std::next(queue_.insert(at, std::move(pending)));
        }
        changed_.notify_all();
    }

    // The answer for the folder at path when it was asked for ahead, after waiting for it if it is on
    // its way; what its request threw is thrown here. Nothing when it was not asked for yet: then the
    // caller asks itself.
    std::optional<net::PropfindResult> Take(const std::string& path) {
        std::unique_lock lock(mutex_);
        const auto found = byPath_.find(path);
        if (found == byPath_.end()) {
            return std::nullopt;
        }
        const std::shared_ptr<Pending> pending = found->second;
        if (pending->state == State::Queued) {
            std::erase(queue_, pending);
            byPath_.erase(found);
            changed_.notify_all();
            return std::nullopt;
        }
        changed_.wait(lock, [&] { return pending->state == State::Done; });
        byPath_.erase(path);
        --held_;
        changed_.notify_all();
        if (pending->failure) {
            std::rethrow_exception(pending->failure);
        }
        return std::move(pending->answer);
    }

private:
    enum class State { Queued, Asking, Done };
    struct Pending {
        std::string path;
        std::size_t depth = 0;
        State state = State::Queued;
        net::PropfindResult answer;
        std::exception_ptr failure;
    };

    void Work() {
        while (true) {
            std::shared_ptr<Pending> pending;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && held_ < maximumAhead_); });
                if (stopping_) {
                    return;
                }
                pending = queue_.front();
                queue_.pop_front();
                pending->state = State::Asking;
                ++held_;
            }
            try {
                pending->answer = client_.Propfind(pending->path, properties_);
            } catch (...) {
                pending->failure = std::current_exception();
            }
            if (!pending->failure) {
                Answered(pending->path, pending->depth, pending->answer);
            }
            const std::scoped_lock lock(mutex_);
            pending->state = State::Done;
            changed_.notify_all();
        }
    }

    const net::WebDavClient& client_;
    std::span<const net::XmlName> properties_;
    const bool recurse_;
    const std::size_t maximumDepth_;
    const std::size_t maximumAhead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::shared_ptr<Pending>> queue_;
    // Every folder known ahead and not yet taken: queued, on its way or answered.
    std::unordered_map<std::string, std::shared_ptr<Pending>> byPath_;
    // Folders on their way or answered and not yet taken; a queued folder costs only its address.
    std::size_t held_ = 0;
    std::vector<std::jthread> workers_; // last: they end before what they use
};

std::vector<net::XmlName> ListingProperties() {
    const std::string dav(net::kDavNamespace);
    const std::string ownCloud(net::kOwnCloudNamespace);
    return {{dav, "getlastmodified"},
            {dav, "getetag"},
            {dav, "getcontenttype"},
            {dav, "displayname"},
            {ownCloud, std::string(kNameProperty)},
            {dav, "resourcetype"},
            {ownCloud, std::string(kChecksumsProperty)},
            {dav, "getcontentlength"}};
}

RemoteListing::RemoteListing(const net::WebDavClient& client, std::span<const net::XmlName> properties,
                             std::string relativeFolder, std::string path, bool recurse,
                             ListingReporter report, ListingLimits limits, std::size_t requestsInFlight)
    : client_(client), properties_(properties), recurse_(recurse), report_(std::move(report)),
      limits_(limits),
      ahead_(requestsInFlight > 1 && recurse
                 ? std::make_unique<AnswersAhead>(client, properties, recurse, limits.depth, requestsInFlight)
                 : nullptr) {
    open_.push_back({.relativeFolder = std::move(relativeFolder),
                     .path = std::move(path),
                     .depth = 0,
                     .requested = false,
                     .resources = {},
                     .next = 0});
}

RemoteListing::~RemoteListing() = default;
RemoteListing::RemoteListing(RemoteListing&&) noexcept = default;

std::optional<ListingItem> RemoteListing::Next() {
    while (!open_.empty()) {
        Collection& current = open_.back();
        if (!current.requested) {
            Request(current);
            continue;
        }
        if (current.next >= current.resources.size()) {
            open_.pop_back();
            continue;
        }
        net::DavResource resource = std::move(current.resources[current.next++]);
        if (!resource.isCollection) {
            return ListingItem{current.relativeFolder, std::move(resource)};
        }
        if (recurse_) {
            Enter(current, std::move(resource));
        }
    }
    return std::nullopt;
}

void RemoteListing::Request(Collection& collection) {
    std::optional<net::PropfindResult> answered = ahead_ ? ahead_->Take(collection.path) : std::nullopt;
    if (!answered) {
        answered = client_.Propfind(collection.path, properties_);
        if (ahead_) {
            ahead_->Answered(collection.path, collection.depth, *answered);
        }
    }
    net::PropfindResult result = std::move(*answered);
    collection.requested = true;
    if (!result.IsListing()) {
        ReportRefusedRequest(collection.path, result);
        if (collection.depth == 0) {
            throw ListingError("Der Ordner der Cloud '" + collection.path +
                               "' konnte nicht gelesen werden: " + WhyNotListed(result));
        }
        Report("Der Ordner der Cloud '" + collection.path +
               "' konnte nicht gelesen werden und wird übersprungen: " + WhyNotListed(result));
        return;
    }
    collection.resources = EntriesDirectlyIn(collection.path, std::move(result.resources));
}

std::vector<net::DavResource> RemoteListing::EntriesDirectlyIn(const std::string& folderPath,
                                                               std::vector<net::DavResource> resources) {
    const auto folder = client_.PathOnServer(folderPath);
    std::vector<net::DavResource> entries;
    entries.reserve(resources.size());
    for (auto& resource : resources) {
        const Place place = PlaceOf(folder, client_.PathOnServer(resource.href));
        if (place == Place::FolderItself) {
            continue;
        }
        CountEntry();
        if (place == Place::Elsewhere) {
            Report("Eintrag der Cloud liegt nicht im abgefragten Ordner und wird übersprungen: '" +
                   resource.href + "'");
            continue;
        }
        entries.push_back(std::move(resource));
    }
    return entries;
}

void RemoteListing::CountEntry() {
    if (++entries_ > limits_.entries) {
        throw ListingError("Die Cloud listet mehr als " + std::to_string(limits_.entries) + " Einträge");
    }
}

void RemoteListing::Enter(const Collection& parent, net::DavResource resource) {
    const std::size_t depth = parent.depth + 1;
    if (depth > limits_.depth) {
        throw ListingError("Die Ordner der Cloud sind tiefer als " + std::to_string(limits_.depth) +
                           " Ebenen verschachtelt: '" + resource.href + "'");
    }
    std::string childFolder = ChildFolder(parent.relativeFolder, GetResourceName(resource));
    open_.push_back({.relativeFolder = std::move(childFolder),
                     .path = std::move(resource.href),
                     .depth = depth,
                     .requested = false,
                     .resources = {},
                     .next = 0});
}

void RemoteListing::Report(const std::string& line) const {
    if (report_) {
        report_(line);
    } else {
        std::cerr << (line + "\n") << std::flush;
    }
}

std::string GetResourceName(const net::DavResource& resource) {
    return PropertyOrLastHrefSegment(resource, kNameProperty);
}

std::string GetCheckSum(const net::DavResource& resource) {
    return PropertyOrLastHrefSegment(resource, kChecksumsProperty);
}

std::string ExtractDesiredChecksum(const net::DavResource& resource) {
    try {
        const std::string checksums = GetCheckSum(resource);
        const auto match = WebDavChecksumPropertyRegex().Match(checksums);
        return match ? std::string(match->Group("checksum")) : std::string();
    } catch (...) {
        std::throw_with_nested(OutsideWorldError("Unable to extract the checksum from the WebDav response"));
    }
}

std::string CalculateFileChecksum(const std::filesystem::path& path, std::uint64_t& bytesRead) {
    return FileDigest(DigestAlgorithm::Sha1, path, bytesRead);
}

} // namespace launcher::sync
