#include "net/Download.h"

#include "common/Text.h"
#include "net/Retry.h"

#include <charconv>
#include <utility>

namespace launcher::net {

namespace {

// An answer whose body cannot be the one asked for: a 206 of another range than requested, or a body
// that ends at another size than known. The text says how, in German.
class Misfit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> ContentLength(const HttpHeaders& headers) {
    const auto text = FindHeader(headers, "Content-Length");
    return text ? ParseNumber(Trim(*text)) : std::nullopt;
}

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total; // nothing for "*"
};

// "bytes 100-199/1000" or "bytes 100-199/*".
std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = Trim(value);
    if (!value.starts_with("bytes ")) {
        return std::nullopt;
    }
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = ParseNumber(value.substr(0, dash));
    const auto last = ParseNumber(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, ParseNumber(value.substr(slash + 1))};
}

std::string ByteCount(std::uint64_t count) {
    return std::to_string(count) + " Bytes";
}

std::optional<std::string> ValidatorOf(const HttpHeaders& headers) {
    if (auto etag = FindHeader(headers, "ETag"); etag && !etag->starts_with("W/")) {
        return etag; // a weak ETag may not be used in If-Range
    }
    return FindHeader(headers, "Last-Modified");
}

// The state of a whole download across its tries: the sink, the digests over exactly its bytes, and
// what the answers told about the body.
class Transfer {
public:
    Transfer(const DownloadRequest& request, DownloadSink& sink, std::span<const DigestCheck> checks,
             DownloadObserver* observer)
        : request_(request), sink_(sink), observer_(observer), validator_(request.validator),
          totalSize_(request.expectedSize) {
        for (const DigestCheck& check : checks) {
            digests_.emplace_back(check.algorithm);
        }
        if (sink_.Size() > 0 && !digests_.empty()) {
            sink_.ReadBack([this](std::span<const char> bytes) { UpdateDigests(bytes); });
        }
    }

    // The range this try asks for: the rest after the bytes held, or everything.
    std::uint64_t PrepareTry() {
        if (sink_.Size() > 0 && !CanResume()) {
            StartOver();
        }
        return sink_.Size();
    }

    void StartOver() {
        const std::uint64_t held = sink_.Size();
        if (held == 0) {
            return;
        }
        sink_.Restart();
        for (auto& digest : digests_) {
            digest.Reset();
        }
        if (observer_ != nullptr) {
            observer_->OnDiscarded(held);
        }
    }

    // Called with the head of the answer to a try that asked from offset on; true when its body goes
    // into the sink. Throws Misfit for an answer that cannot continue or replace the bytes held, and
    // HttpBodyTooLargeError for one that announces more than the body may have.
    bool Accept(const HttpResponse& head, std::uint64_t offset) {
        if (!head.IsSuccessStatusCode()) {
            return false;
        }
        if (head.statusCode == 206) {
            AcceptRest(head.headers, offset);
        } else {
            AcceptWhole(ContentLength(head.headers));
        }
        if (auto validator = ValidatorOf(head.headers); validator && !request_.validator) {
            validator_ = std::move(validator);
        }
        return true;
    }

    // Before a chunk reaches the sink: a body may not grow beyond its bound, so not one byte too many is
    // written.
    void Write(std::span<const char> chunk) {
        RequireWithinBound(sink_.Size() + chunk.size());
        sink_.Write(chunk);
        UpdateDigests(chunk);
        if (observer_ != nullptr) {
            observer_->OnBytes(chunk.size());
        }
    }

    DownloadResult Result(HttpResponse head, int attempts) const {
        DownloadResult result;
        result.head = std::move(head);
        result.size = sink_.Size();
        result.attempts = attempts;
        result.resumed = resumed_;
        result.validator = validator_;
        for (const auto& digest : digests_) {
            result.digests.push_back(digest.HexValue());
        }
        return result;
    }

    // After the whole body arrived: every check that names a value must find it. A body that fails one
    // is dropped, so no caller can keep it, not even as a part to continue. Its bytes did arrive, so the
    // observer keeps counting them.
    void RequireExpectedDigests(const DownloadResult& result, std::span<const DigestCheck> checks) {
        for (std::size_t index = 0; index < checks.size(); ++index) {
            const auto& expected = checks[index].expected;
            if (expected && !EqualsIgnoringCase(*expected, result.digests[index])) {
                sink_.Restart();
                throw HttpChecksumMismatchError("GET " + request_.uri + ": " + result.digests[index] +
                                                " statt " + *expected);
            }
        }
    }

    const std::optional<std::string>& Validator() const { return validator_; }

    // After an answer's body ended: it must have brought the body to the size known of it.
    void RequireCompleteBody() const {
        if (totalSize_ && sink_.Size() != *totalSize_) {
            throw Misfit(ByteCount(sink_.Size()) + " statt " + ByteCount(*totalSize_));
        }
    }

private:
    // A 206 continues the bytes held only as exactly the rest of the body: from the first byte not held
    // to the last, of the size that the listing or the first answer gave.
    void AcceptRest(const HttpHeaders& headers, std::uint64_t offset) {
        if (offset == 0) {
            throw Misfit("ein Abschnitt, wo die ganze Datei angefragt war");
        }
        const auto range = ParseContentRange(FindHeader(headers, "Content-Range").value_or(""));
        const auto length = ContentLength(headers);
        const bool isTheRest = range && range->total && range->first == offset &&
                               range->first <= range->last && range->last + 1 == *range->total &&
                               totalSize_.value_or(*range->total) == *range->total &&
                               length.value_or(*range->total - offset) == *range->total - offset;
        if (!isTheRest) {
            throw Misfit("ein anderer Abschnitt als ab Byte " + std::to_string(offset) + " bis zum Ende");
        }
        RequireWithinBound(*range->total);
        resumed_ = true;
        NoteTotalSize(range->total);
    }

    // A whole body replaces whatever was held; it must be of the size the listing gave, if it gave one.
    void AcceptWhole(std::optional<std::uint64_t> length) {
        StartOver();
        if (length) {
            RequireWithinBound(*length);
            if (request_.expectedSize && *length != *request_.expectedSize) {
                throw Misfit(ByteCount(*length) + " statt " + ByteCount(*request_.expectedSize));
            }
            NoteTotalSize(length);
        } else {
            totalSize_ = request_.expectedSize;
        }
    }

    // The most bytes the body may have: its known size, or the request's limit.
    std::optional<std::uint64_t> Bound() const {
        if (request_.expectedSize && request_.maximumSize) {
            return std::min(*request_.expectedSize, *request_.maximumSize);
        }
        return request_.expectedSize ? request_.expectedSize : request_.maximumSize;
    }

    void RequireWithinBound(std::uint64_t size) const {
        if (const auto bound = Bound(); bound && size > *bound) {
            throw HttpBodyTooLargeError("GET " + request_.uri + ": mehr als " + ByteCount(*bound));
        }
    }

    bool CanResume() const {
        return validator_.has_value() && totalSize_.value_or(sink_.Size()) >= request_.minimumResumableSize;
    }

    void NoteTotalSize(std::optional<std::uint64_t> size) {
        if (size && size != totalSize_) {
            totalSize_ = size;
            if (observer_ != nullptr) {
                observer_->OnTotalSize(*size);
            }
        } else if (size && observer_ != nullptr && !totalReported_) {
            observer_->OnTotalSize(*size);
        }
        totalReported_ = totalReported_ || size.has_value();
    }

    void UpdateDigests(std::span<const char> bytes) {
        for (auto& digest : digests_) {
            digest.Update(bytes);
        }
    }

    const DownloadRequest& request_;
    DownloadSink& sink_;
    DownloadObserver* observer_;
    std::vector<StreamingDigest> digests_;
    std::optional<std::string> validator_;
    std::optional<std::uint64_t> totalSize_;
    bool totalReported_ = false;
    bool resumed_ = false;
};

// The body of one try: into the transfer when the answer is a success, nowhere otherwise (an error page
// never reaches the sink).
class TryConsumer : public HttpBodyConsumer {
public:
    TryConsumer(Transfer& transfer, std::uint64_t offset) : transfer_(transfer), offset_(offset) {}
    void OnResponseHead(const HttpResponse& head) override { accepted_ = transfer_.Accept(head, offset_); }
    void OnBodyChunk(std::span<const char> chunk) override {
        if (accepted_) {
            transfer_.Write(chunk);
        }
    }

private:
    Transfer& transfer_;
    std::uint64_t offset_;
    bool accepted_ = false;
};

HttpRequest TryRequest(const DownloadRequest& download, std::uint64_t offset,
                       const std::optional<std::string>& validator) {
    HttpRequest request;
    request.method = "GET";
    request.uri = download.uri;
    request.headers = download.headers;
    if (offset > 0) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
        request.headers.emplace_back("If-Range", *validator);
    }
    return request;
}

} // namespace

void MemorySink::Write(std::span<const char> chunk) {
    if (bytes_.size() + chunk.size() > cap_) {
        throw HttpBodyTooLargeError("GET");
    }
    bytes_.append(chunk.data(), chunk.size());
}

FileSink::FileSink(const std::filesystem::path& target, std::optional<std::filesystem::perms> permissions,
                   Durability durability)
    : replacement_(target, permissions, durability) {}

FileSink::FileSink(const std::filesystem::path& target, const std::filesystem::path& part,
                   std::optional<std::filesystem::perms> permissions, Durability durability)
    : replacement_(target, part, permissions, durability) {}

namespace {

// Tries until the whole body is in the sink, as the retry policy and the rules of resuming allow.
DownloadResult FetchWholeBody(HttpClient& client, const DownloadRequest& request, Transfer& transfer,
                              DownloadObserver* observer) {
    const RetryPolicy policy = client.Retries();
    bool rangeRefusedOnce = false;
    bool startedOverForMisfit = false;
    for (int attempt = 1;; ++attempt) {
        const std::uint64_t offset = transfer.PrepareTry();
        std::optional<std::chrono::seconds> retryAfter;
        try {
            TryConsumer consumer(transfer, offset);
            HttpResponse head = client.Send(TryRequest(request, offset, transfer.Validator()), consumer);
            if (head.IsSuccessStatusCode()) {
                transfer.RequireCompleteBody();
                return transfer.Result(std::move(head), attempt);
            }
            if (head.statusCode == 416 && offset > 0 && !rangeRefusedOnce) {
                // The part no longer fits the file: fetch it whole, at once.
                rangeRefusedOnce = true;
                transfer.StartOver();
                --attempt;
                continue;
            }
            HttpStatusError refusal(head);
            if (!IsPassingStatus(head.statusCode)) {
                throw refusal;
            }
            retryAfter = refusal.RetryAfter();
            if (!WaitBeforeAttempt(policy, attempt + 1, retryAfter)) {
                throw refusal;
            }
        } catch (const Misfit& misfit) {
            // None of its bytes are kept: the download starts over from the first byte, once, at once.
            transfer.StartOver();
            if (startedOverForMisfit) {
                throw HttpBodyMismatchError("GET " + request.uri + ": " + misfit.what());
            }
            startedOverForMisfit = true;
            --attempt;
            continue;
        } catch (const HttpError& error) {
            if (error.Cause() == TransferCause::HttpStatus || !IsPassingCause(error.Cause()) ||
                !WaitBeforeAttempt(policy, attempt + 1, std::nullopt)) {
                throw;
            }
        }
        if (observer != nullptr) {
            observer->OnRetry(attempt + 1, policy.maximumAttempts);
        }
        WaitUnlessStopped(*WaitBeforeAttempt(policy, attempt + 1, retryAfter), client.StopToken(),
                          std::stop_token(), "GET " + request.uri);
    }
}

} // namespace

DownloadResult Download(HttpClient& client, const DownloadRequest& request, DownloadSink& sink,
                        std::span<const DigestCheck> checks, DownloadObserver* observer) {
    Transfer transfer(request, sink, checks, observer);
    DownloadResult result = FetchWholeBody(client, request, transfer, observer);
    transfer.RequireExpectedDigests(result, checks);
    return result;
}

} // namespace launcher::net
