#include "net/HttpClient.h"

#include <array>
#include <curl/curl.h>
#include <exception>
#include <mutex>

namespace launcher::net {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlShareDeleter {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

constexpr long maximumRedirects = 20;
constexpr std::size_t maximumIdleHandles = 16;

void InitializeCurlOnce() {
    static std::once_flag initialized;
    std::call_once(initialized, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpTransportError("libcurl konnte nicht initialisiert werden");
        }
    });
}

template <typename Value> void SetOption(CURL* handle, CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK) {
        throw HttpTransportError(std::string("libcurl option: ") + curl_easy_strerror(result));
    }
}

template <typename Value> void SetShareOption(CURLSH* share, CURLSHoption option, Value value) {
    const CURLSHcode result = curl_share_setopt(share, option, value);
    if (result != CURLSHE_OK) {
        throw HttpTransportError(std::string("libcurl share option: ") + curl_share_strerror(result));
    }
}

std::string_view Trim(std::string_view text) {
    const auto isBlank = [](char character) {
        return character == ' ' || character == '\t' || character == '\r' || character == '\n';
    };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The DNS and TLS session caches shared by all handles of one transport, guarded by one lock per kind.
// Connections are not put in the share: libcurl does not support a connection cache shared by threads
// that transfer at the same time. They are reused through the handle pool instead, since every easy
// handle keeps its connections open across curl_easy_reset.
class SharedCaches {
public:
    SharedCaches() : share_(curl_share_init()) {
        if (!share_) {
            throw HttpTransportError("libcurl share konnte nicht angelegt werden");
        }
        const curl_lock_function lock = &SharedCaches::Lock;
        const curl_unlock_function unlock = &SharedCaches::Unlock;
        SetShareOption(share_.get(), CURLSHOPT_USERDATA, static_cast<void*>(this));
        SetShareOption(share_.get(), CURLSHOPT_LOCKFUNC, lock);
        SetShareOption(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock);
        SetShareOption(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        SetShareOption(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    CURLSH* Get() const { return share_.get(); }

private:
    static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
        static_cast<SharedCaches*>(self)->MutexFor(data).lock();
    }
    static void Unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
        static_cast<SharedCaches*>(self)->MutexFor(data).unlock();
    }
    std::mutex& MutexFor(curl_lock_data data) { return mutexes_.at(static_cast<std::size_t>(data)); }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    CurlShare share_; // after the mutexes, so it is cleaned up while they still exist
};

// Easy handles that wait for their next request, each with its open connections.
class HandlePool {
public:
    CurlEasy Take() {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CurlEasy handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        CurlEasy handle(curl_easy_init());
        if (!handle) {
            throw HttpTransportError("libcurl handle konnte nicht angelegt werden");
        }
        return handle;
    }

    // A handle that does not fit in the pool is cleaned up, closing its connections.
    void Return(CurlEasy handle) noexcept {
        curl_easy_reset(handle.get());
        const std::lock_guard lock(mutex_);
        if (idle_.size() < maximumIdleHandles) {
            try {
                idle_.push_back(std::move(handle));
            } catch (const std::bad_alloc&) {
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<CurlEasy> idle_;
};

// A handle taken from the pool for one exchange and given back on every path.
class PooledHandle {
public:
    explicit PooledHandle(HandlePool& pool) : pool_(pool), handle_(pool.Take()) {}
    ~PooledHandle() { pool_.Return(std::move(handle_)); }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;

    CURL* Get() const { return handle_.get(); }

private:
    HandlePool& pool_;
    CurlEasy handle_;
};

// The state of one exchange that the libcurl callbacks fill in.
class Exchange {
public:
    Exchange(CURL* handle, const HttpRequest& request, HttpBodyConsumer* consumer)
        : handle_(handle), request_(request), consumer_(consumer) {
        response.method = request.method;
        response.requestUri = request.uri;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<Exchange*>(self)->HeaderLine(std::string_view(data, size * count));
        return size * count;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->Body(std::span<const char>(data, size * count));
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& exchange = *static_cast<Exchange*>(self);
        exchange.cancelled_ = exchange.request_.cancellation.stop_requested();
        return exchange.cancelled_ ? 1 : 0;
    }

    // After the transfer: the effective address, and the head for a consumer that got no body.
    void Finish() {
        response.requestUri = EffectiveUri();
        if (consumer_ != nullptr && !headReported_) {
            headReported_ = true;
            consumer_->OnResponseHead(response);
        }
    }

    bool Cancelled() const { return cancelled_; }
    std::exception_ptr ConsumerError() const { return consumerError_; }
    char* ErrorBuffer() { return errorBuffer_.data(); }
    std::string ErrorText(CURLcode code) const {
        const std::string buffered(errorBuffer_.data());
        return buffered.empty() ? curl_easy_strerror(code) : buffered;
    }

    HttpResponse response;

private:
    // A status line starts a new response (redirect, 100 Continue): the headers so far belonged to
    // another one.
    void HeaderLine(std::string_view line) {
        line = Trim(line);
        if (line.starts_with("HTTP/")) {
            StatusLine(line);
        } else if (line.empty()) {
            return;
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (!response.headers.empty()) {
                response.headers.back().second += " " + std::string(Trim(line));
            }
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                          std::string(Trim(line.substr(colon + 1))));
        }
    }

    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    void StatusLine(std::string_view line) {
        response.headers.clear();
        const std::size_t versionEnd = std::min(line.find(' '), line.size());
        response.httpVersion = std::string(line.substr(5, versionEnd - 5));
        std::string_view rest = Trim(line.substr(versionEnd));
        const std::size_t codeEnd = std::min(rest.find(' '), rest.size());
        int code = 0;
        for (const char digit : rest.substr(0, codeEnd)) {
            code = (digit >= '0' && digit <= '9') ? code * 10 + (digit - '0') : 0;
        }
        response.statusCode = code;
        const std::string_view reason = Trim(rest.substr(codeEnd));
        response.reasonPhrase =
            reason.empty() ? std::string(StandardReasonPhrase(code)) : std::string(reason);
    }

    std::size_t Body(std::span<const char> chunk) {
        if (consumer_ == nullptr) {
            response.body.append(chunk.data(), chunk.size());
            return chunk.size();
        }
        try {
            if (!headReported_) {
                headReported_ = true;
                response.requestUri = EffectiveUri();
                consumer_->OnResponseHead(response);
            }
            consumer_->OnBodyChunk(chunk);
            return chunk.size();
        } catch (...) {
            consumerError_ = std::current_exception();
            return chunk.empty() ? 1 : 0; // any other count than the chunk's size aborts the transfer
        }
    }

    std::string EffectiveUri() const {
        char* effective = nullptr;
        if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective != nullptr) {
            return effective;
        }
        return request_.uri;
    }

    CURL* handle_;
    const HttpRequest& request_;
    HttpBodyConsumer* consumer_;
    bool headReported_ = false;
    bool cancelled_ = false;
    std::exception_ptr consumerError_;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

// A POST without body still goes out with an empty one, as libcurl sends POSTs.
bool SendsBody(const HttpRequest& request) {
    return request.body.has_value() || request.method == "POST";
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The request's headers for libcurl, plus two suppressions: no "Expect: 100-continue" round trip, and
// no invented form content type for a body whose sender named none.
CurlSlist HeaderList(const HttpRequest& request) {
    CurlSlist list;
    const auto append = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            throw HttpTransportError("libcurl Header-Liste konnte nicht angelegt werden");
        }
        static_cast<void>(list.release());
        list.reset(extended);
    };
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
            name.find(':') != std::string::npos) {
            throw HttpTransportError("Ungültiger Header in der Anfrage an '" + request.uri + "': '" + name +
                                     "'");
        }
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!FindHeader(request.headers, "Expect")) {
        append("Expect:");
    }
    if (SendsBody(request) && !FindHeader(request.headers, "Content-Type")) {
        append("Content-Type:");
    }
    return list;
}

class CurlTransport : public HttpHandler {
public:
    explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {}

    HttpResponse Send(HttpRequest& request, HttpBodyConsumer* consumer) override {
        if (request.cancellation.stop_requested()) {
            throw HttpTimeoutError("Anfrage abgebrochen: " + request.method + " " + request.uri);
        }
        const CurlSlist headers = HeaderList(request);
        const PooledHandle handle(pool_);
        Exchange exchange(handle.Get(), request, consumer);
        Configure(handle.Get(), request, exchange, headers.get());
        const CURLcode result = curl_easy_perform(handle.Get());
        if (exchange.ConsumerError()) {
            std::rethrow_exception(exchange.ConsumerError());
        }
        ThrowOnFailure(result, exchange, request);
        exchange.Finish();
        return std::move(exchange.response);
    }

private:
    void Configure(CURL* handle, const HttpRequest& request, Exchange& exchange, curl_slist* headers) const {
        SetOption(handle, CURLOPT_SHARE, caches_.Get());
        SetOption(handle, CURLOPT_URL, request.uri.c_str());
        SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        SetOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        SetOption(handle, CURLOPT_NOSIGNAL, 1L);
        SetOption(handle, CURLOPT_ERRORBUFFER, exchange.ErrorBuffer());

        SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.caBundle.empty()) {
            SetOption(handle, CURLOPT_CAINFO, options_.caBundle.c_str());
        }

        SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(Milliseconds(options_.connectTimeout)));
        SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        SetOption(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallLimit.count()));

        if (options_.followRedirects) {
            SetOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
            SetOption(handle, CURLOPT_MAXREDIRS, maximumRedirects);
            SetOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        }

        const curl_write_callback onHeader = &Exchange::OnHeader;
        const curl_write_callback onBody = &Exchange::OnBody;
        const curl_xferinfo_callback onProgress = &Exchange::OnProgress;
        SetOption(handle, CURLOPT_HEADERFUNCTION, onHeader);
        SetOption(handle, CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
        SetOption(handle, CURLOPT_WRITEFUNCTION, onBody);
        SetOption(handle, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
        SetOption(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
        SetOption(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
        SetOption(handle, CURLOPT_NOPROGRESS, 0L);

        SetOption(handle, CURLOPT_HTTPHEADER, headers);
        ConfigureMethod(handle, request);
    }

    static void ConfigureMethod(CURL* handle, const HttpRequest& request) {
        const std::string& method = request.method;
        if (SendsBody(request)) {
            static const char noBody = '\0';
            const char* body = request.body ? request.body->data() : &noBody;
            const std::size_t size = request.body ? request.body->size() : 0;
            SetOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            SetOption(handle, CURLOPT_POSTFIELDS, body);
            if (method != "POST") {
                SetOption(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        } else if (method == "GET") {
            SetOption(handle, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            SetOption(handle, CURLOPT_NOBODY, 1L);
        } else {
            SetOption(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    static void ThrowOnFailure(CURLcode result, const Exchange& exchange, const HttpRequest& request) {
        if (result == CURLE_OK) {
            return;
        }
        const std::string exchangeName = request.method + " " + request.uri;
        if (result == CURLE_ABORTED_BY_CALLBACK && exchange.Cancelled()) {
            throw HttpTimeoutError("Anfrage abgebrochen: " + exchangeName);
        }
        const std::string message = exchange.ErrorText(result) + " (" + exchangeName + ")";
        if (result == CURLE_OPERATION_TIMEDOUT) {
            throw HttpTimeoutError(message);
        }
        throw HttpTransportError(message);
    }

    static long long Milliseconds(std::chrono::seconds duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }

    const TransportOptions options_;
    SharedCaches caches_;
    HandlePool pool_; // after the caches: its handles are cleaned up before the share they use
};

} // namespace

std::unique_ptr<HttpHandler> MakeCurlTransport(const TransportOptions& options) {
    InitializeCurlOnce();
    return std::make_unique<CurlTransport>(options);
}

} // namespace launcher::net
