#pragma once

// The one way the launcher downloads: a request, a sink that takes the bytes, and digests computed on
// the bytes as they stream.
//
// A download is tried again after a passing failure (a cut or refused connection, a stall, 503 and the
// like; see Retry.h). A try that broke off after some bytes continues from them with Range and If-Range
// when a validator (ETag or Last-Modified) is known and the file is large enough to be worth it;
// a server that answers the resumed request whole (200), refuses the range (416) or names another
// validator starts the sink over from its first byte. The digests always cover exactly the bytes in the
// sink, so the final digest decides whether the body is the one expected.
//
// Nothing the server says about the body is taken on trust. A 206 continues the bytes held only when it
// is exactly the rest: from the first byte not held to the last byte of the body, of the total that the
// listing or the first answer gave. A body must end at the size known of it. An answer that breaks
// either rule is dropped and the download starts over from the first byte, once; a second one ends it
// with HttpBodyMismatchError. A body beyond its bound ends the transfer before one byte too many
// reaches the sink.
//
// Threading: one download runs on the calling thread; many may run at once on one HttpClient.

#include "common/Digest.h"
#include "common/FileReplacement.h"
#include "net/HttpClient.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher::net {

// Where a download's bytes go.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // The bytes held, from the first byte of the body on.
    virtual std::uint64_t Size() const = 0;
    // Drops every byte held.
    virtual void Restart() = 0;
    virtual void Write(std::span<const char> chunk) = 0;
    // Hands every byte held to the reader, in order (for digests over a part left by an earlier run).
    virtual void ReadBack(const std::function<void(std::span<const char>)>& reader) const = 0;
};

// The body in memory, for answers that are small by nature. A body beyond the cap ends the download
// with HttpBodyTooLargeError.
class MemorySink final : public DownloadSink {
public:
    explicit MemorySink(std::size_t cap = kMaximumWholeBodySize) : cap_(cap) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void Restart() override { bytes_.clear(); }
    void Write(std::span<const char> chunk) override;
    void ReadBack(const std::function<void(std::span<const char>)>& reader) const override { reader(bytes_); }
    const std::string& Bytes() const { return bytes_; }

private:
    std::size_t cap_;
    std::string bytes_;
};

// The body into a replacement of a file through the safe writer: the target changes only at Commit,
// whole, and a download that ends otherwise leaves it as it was.
class FileSink final : public DownloadSink {
public:
    explicit FileSink(const std::filesystem::path& target,
                      std::optional<std::filesystem::perms> permissions = std::nullopt,
                      Durability durability = Durability::EachFile);
    // Continues the part an earlier run left (see FileReplacement); a missing part starts empty.
    FileSink(const std::filesystem::path& target, const std::filesystem::path& part,
             std::optional<std::filesystem::perms> permissions, Durability durability);

    std::uint64_t Size() const override { return replacement_.Size(); }
    void Restart() override { replacement_.Restart(); }
    void Write(std::span<const char> chunk) override { replacement_.Write(chunk); }
    void ReadBack(const std::function<void(std::span<const char>)>& reader) const override {
        replacement_.ReadBack(reader);
    }
    void Commit() { replacement_.Commit(); }
    void KeepAsPart(const std::filesystem::path& part) { replacement_.KeepAsPart(part); }

private:
    FileReplacement replacement_;
};

struct DigestCheck {
    DigestAlgorithm algorithm;
    // The value the body must have, as hexadecimal in any letter case; nothing: only computed.
    std::optional<std::string> expected;
};

// What a download reports while it runs, on its own thread.
class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;
    // Try number attempt (2 for the first repetition) of maximumAttempts is about to start.
    virtual void OnRetry(int /*attempt*/, int /*maximumAttempts*/) {}
    // Bytes that arrived and went into the sink.
    virtual void OnBytes(std::uint64_t /*count*/) {}
    // The sink started over: these bytes that it held no longer count.
    virtual void OnDiscarded(std::uint64_t /*count*/) {}
    // The size of the whole body, once an answer told it.
    virtual void OnTotalSize(std::uint64_t /*size*/) {}
};

// A part continues with Range only from this size on; smaller bodies are fetched again whole.
inline constexpr std::uint64_t kMinimumResumableSize = 1024 * 1024;

struct DownloadRequest {
    std::string uri; // absolute, or relative to the client's base address
    HttpHeaders headers;
    // The validator a resumed request names in If-Range (the listing's ETag of a file). Nothing: the
    // first answer's ETag, or its Last-Modified.
    std::optional<std::string> validator;
    // The size of the whole body when known beforehand (the listing's): the body must have exactly this
    // size and is ended at once, as too large, when it would grow beyond it. It also decides whether a
    // part is worth resuming before an answer told the size.
    std::optional<std::uint64_t> expectedSize;
    // The most bytes a body of unknown size may have (an archive's limit); beyond it the transfer ends at
    // once, as too large.
    std::optional<std::uint64_t> maximumSize;
    std::uint64_t minimumResumableSize = kMinimumResumableSize;
};

struct DownloadResult {
    HttpResponse head; // of the last answer
    std::uint64_t size = 0;
    // One per check, in order: the digest of the bytes in the sink, lower-case hexadecimal.
    std::vector<std::string> digests;
    int attempts = 1;
    // True when bytes of an earlier try or run were kept and the rest fetched with Range.
    bool resumed = false;
    // The ETag or Last-Modified of the answer, for a later resume.
    std::optional<std::string> validator;
};

// Fetches the request into the sink. A sink that already holds bytes (a part of an earlier run)
// continues when request.validator is given, and starts over otherwise.
//
// Throws HttpStatusError when the last answer's status is not a success (its body never reaches the
// sink), HttpCancelledError when the client's or the launcher's stop ends it (also during a wait
// between tries), HttpBodyTooLargeError for a body beyond request.expectedSize or request.maximumSize
// (not tried again), HttpBodyMismatchError for an answer that still does not fit after starting over,
// HttpChecksumMismatchError for a whole body that fails a check naming an expected value (not tried
// again), and the other HttpError kinds when the last try failed. After a failure the sink keeps the
// bytes that arrived, for the caller to keep as a part or drop; after a body that did not fit or failed
// its check it holds none.
DownloadResult Download(HttpClient& client, const DownloadRequest& request, DownloadSink& sink,
                        std::span<const DigestCheck> checks = {}, DownloadObserver* observer = nullptr);

} // namespace launcher::net
