#include "net/HttpClient.h"
#include "net/ResponseHead.h"
#include "platform/Sockets.h"
#include "platform/System.h"

#include <array>
#include <chrono>
#include <curl/curl.h>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace launcher::net {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

constexpr long maximumRedirects = 20;
constexpr std::size_t maximumIdleSlots = 16;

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

void CheckMulti(CURLMcode code) {
    if (code != CURLM_OK) {
        throw HttpTransportError(std::string("libcurl multi: ") + curl_multi_strerror(code));
    }
}

template <typename Value> void SetShareOption(CURLSH* share, CURLSHoption option, Value value) {
    const CURLSHcode result = curl_share_setopt(share, option, value);
    if (result != CURLSHE_OK) {
        throw HttpTransportError(std::string("libcurl share option: ") + curl_share_strerror(result));
    }
}

// Where the open connections of a transport live between exchanges. Each slot is a share handle that
// holds a connection cache, DNS answers and TLS sessions, and a multi handle that runs the transfers;
// it serves one exchange at a time. Every exchange takes a slot and a fresh easy handle; the connections
// stay in the slot after the easy handle is cleaned up, so the next exchange with that slot reuses them.
//
// Why this way: libcurl before 8.1.0 reads freed memory when a reused easy handle (curl_easy_reset or
// not) gets an answer whose first header line is folded, so easy handles are never reused on any
// version. curl_easy_perform on a fresh handle would set up a multi handle of its own each time, with
// its wake-up socket pair, and tear it down again; the slot's long-lived multi handle saves that for
// every file of a run. A single share with its connection cache for all threads is not an option:
// libcurl does not support a shared connection cache used by transfers on several threads at the same
// time. A slot is handed from thread to thread under the pool's mutex and never used by two transfers
// at once, so its handles need no lock callbacks. An easy handle takes a single share, so DNS answers
// and TLS sessions are kept per slot as well.
class ConnectionSlot {
public:
    ConnectionSlot() : share_(curl_share_init()), multi_(curl_multi_init()) {
        if (!share_ || !multi_) {
            throw HttpTransportError(share_ ? "libcurl multi konnte nicht angelegt werden"
                                            : "libcurl share konnte nicht angelegt werden");
        }
        // The multi handle's wake-up socket pair is opened without close-on-exec by libcurl 7.x.
        platform::MarkSocketsCloseOnExec();
        SetShareOption(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        SetShareOption(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        SetShareOption(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    CURLSH* Share() const { return share_.get(); }

    // Runs one transfer to its end, as curl_easy_perform would, and returns its result.
    CURLcode Perform(CURL* easy) const {
        CheckMulti(curl_multi_add_handle(multi_.get(), easy));
        const Attached attached(multi_.get(), easy);
        for (int running = 1;;) {
            CheckMulti(curl_multi_perform(multi_.get(), &running));
            if (running == 0) {
                break;
            }
            CheckMulti(curl_multi_poll(multi_.get(), nullptr, 0, kLongestPollMilliseconds, nullptr));
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                return message->data.result;
            }
        }
        throw HttpTransportError("libcurl meldet kein Ende der Übertragung");
    }

private:
    // libcurl wakes the poll itself for its own time-outs; the bound only keeps the loop responsive.
    static constexpr int kLongestPollMilliseconds = 1000;

    // The easy handle leaves the multi handle on every path, before it is cleaned up.
    class Attached {
    public:
        Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;
        ~Attached() { curl_multi_remove_handle(multi_, easy_); }

    private:
        CURLM* multi_;
        CURL* easy_;
    };

    CurlShare share_;
    CurlMulti multi_; // after the share: cleaned up first, while the connections it used still exist
};

// Slots that wait for their next exchange, each with its open connections. The most recently used slot
// is taken first, so sequential exchanges keep using one connection.
class SlotPool {
public:
    std::unique_ptr<ConnectionSlot> Take() {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<ConnectionSlot> slot = std::move(idle_.back());
                idle_.pop_back();
                return slot;
            }
        }
        return std::make_unique<ConnectionSlot>();
    }

    // A slot that does not fit in the pool is cleaned up, closing its connections.
    void Return(std::unique_ptr<ConnectionSlot> slot) noexcept {
        const std::lock_guard lock(mutex_);
        if (idle_.size() < maximumIdleSlots) {
            try {
                idle_.push_back(std::move(slot));
            } catch (const std::bad_alloc&) {
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ConnectionSlot>> idle_;
};

// The pool of every transport that trusts the same certificate authorities, so the launcher's clients
// share their connections instead of each opening its own to the same server. Transports with other
// trust do not share: a connection verified against one CA bundle is never used under another.
std::shared_ptr<SlotPool> SharedPool(const std::string& caBundle) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<SlotPool>> pools;
    const std::lock_guard lock(mutex);
    std::weak_ptr<SlotPool>& entry = pools[caBundle];
    std::shared_ptr<SlotPool> pool = entry.lock();
    if (!pool) {
        pool = std::make_shared<SlotPool>();
        entry = pool;
    }
    return pool;
}

// A slot taken from the pool for one exchange and given back on every path.
class BorrowedSlot {
public:
    explicit BorrowedSlot(SlotPool& pool) : pool_(pool), slot_(pool.Take()) {}
    ~BorrowedSlot() { pool_.Return(std::move(slot_)); }
    BorrowedSlot(const BorrowedSlot&) = delete;
    BorrowedSlot& operator=(const BorrowedSlot&) = delete;

    const ConnectionSlot& Slot() const { return *slot_; }

private:
    SlotPool& pool_;
    std::unique_ptr<ConnectionSlot> slot_;
};

CurlEasy NewEasyHandle() {
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        throw HttpTransportError("libcurl handle konnte nicht angelegt werden");
    }
    return handle;
}

// Every socket libcurl opens is closed on exec, so no program the launcher starts inherits a connection.
curl_socket_t OpenCloseOnExecSocket(void* /*unused*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
    std::error_code refused; // libcurl reports a socket it did not get as a failed connection
    const platform::SocketHandle socket =
        platform::OpenSocketNotInherited(address->family, address->socktype, address->protocol, refused);
    return socket == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

// One exchange: its fresh easy handle and the state that the libcurl callbacks fill in.
class Exchange {
public:
    Exchange(const HttpRequest& request, HttpBodyConsumer* consumer)
        : request_(request), consumer_(consumer), handle_(NewEasyHandle()) {
        response.method = request.method;
        response.requestUri = request.uri;
    }

    CURL* Handle() const { return handle_.get(); }

    // Any other count than the line's size ends the transfer. No exception may pass through libcurl.
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& exchange = *static_cast<Exchange*>(self);
        try {
            return exchange.HeaderLine(std::string_view(data, size * count)) ? size * count : 0;
        } catch (...) {
            exchange.callbackError_ = std::current_exception();
            return 0;
        }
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

    bool Streams() const { return consumer_ != nullptr; }
    bool Cancelled() const { return cancelled_; }
    // How long the exchange has taken so far (libcurl keeps no total of a transfer it cut off).
    std::chrono::steady_clock::duration Elapsed() const {
        return std::chrono::steady_clock::now() - started_;
    }
    bool TooLarge() const { return tooLarge_; }
    // True once the connection to the server stood: a time-out after that is a stall of the server,
    // one before it a connection that could not be set up in time.
    bool Connected() const {
        curl_off_t connectTime = 0;
        return response.statusCode != 0 ||
               (curl_easy_getinfo(handle_.get(), CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
                connectTime > 0);
    }
    // Why the answer's head was refused; empty when it was not.
    const std::string& Refusal() const { return headReader_.Refusal(); }
    // What a callback (the consumer's included) threw; it ended the transfer.
    std::exception_ptr CallbackError() const { return callbackError_; }
    char* ErrorBuffer() { return errorBuffer_.data(); }
    std::string ErrorText(CURLcode code) const {
        const std::string buffered(errorBuffer_.data());
        return buffered.empty() ? curl_easy_strerror(code) : buffered;
    }

    HttpResponse response;

private:
    bool HeaderLine(std::string_view line) { return headReader_.ReadLine(line, response); }

    std::size_t Body(std::span<const char> chunk) {
        if (consumer_ == nullptr) {
            if (response.body.size() + chunk.size() > request_.maximumBodySize) {
                tooLarge_ = true;
                return chunk.empty() ? 1 : 0;
            }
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
            callbackError_ = std::current_exception();
            return chunk.empty() ? 1 : 0; // any other count than the chunk's size aborts the transfer
        }
    }

    std::string EffectiveUri() const {
        char* effective = nullptr;
        if (curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective != nullptr) {
            return effective;
        }
        return request_.uri;
    }

    const HttpRequest& request_;
    HttpBodyConsumer* consumer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    ResponseHeadReader headReader_;
    bool headReported_ = false;
    bool cancelled_ = false;
    bool tooLarge_ = false;
    std::exception_ptr callbackError_;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
    CurlEasy handle_; // the last member: cleaned up while the error buffer it writes to still exists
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
            throw HttpCancelledError(CancelledMessage(request));
        }
        const CurlSlist headers = HeaderList(request);
        // The exchange is declared after the slot: its easy handle is cleaned up, leaving the connection
        // in the slot, before the slot goes back to the pool for another thread.
        const BorrowedSlot slot(*pool_);
        Exchange exchange(request, consumer);
        Configure(exchange, slot.Slot().Share(), request, headers.get());
        const CURLcode result = slot.Slot().Perform(exchange.Handle());
        if (exchange.CallbackError()) {
            std::rethrow_exception(exchange.CallbackError());
        }
        ThrowOnFailure(result, exchange, request);
        exchange.Finish();
        return std::move(exchange.response);
    }

private:
    void Configure(Exchange& exchange, CURLSH* share, const HttpRequest& request, curl_slist* headers) const {
        CURL* const handle = exchange.Handle();
        SetOption(handle, CURLOPT_SHARE, share);
        SetOption(handle, CURLOPT_URL, request.uri.c_str());
        SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        SetOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        SetOption(handle, CURLOPT_NOSIGNAL, 1L);
        const curl_opensocket_callback openSocket = &OpenCloseOnExecSocket;
        SetOption(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        SetOption(handle, CURLOPT_ERRORBUFFER, exchange.ErrorBuffer());

        SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // A CA bundle of the build settings is trusted beside the system's own authorities.
        if (platform::TlsAsksSystemCertificateStore()) {
            SetOption(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        }
        if (!options_.caBundle.empty()) {
            SetOption(handle, CURLOPT_CAINFO, options_.caBundle.c_str());
        }

        SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(Milliseconds(options_.connectTimeout)));
        SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, options_.minimumSpeed);
        SetOption(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallLimit.count()));
        if (!exchange.Streams()) {
            SetOption(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.wholeAnswerLimit.count()));
        }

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

    // A time-out after the connection stood is a stall of the server, unless an answer read whole ran
    // into its overall limit; one before it is a connection that could not be set up in time. libcurl's
    // clock and ours differ by a moment, so an answer cut off by the overall limit may show an elapsed
    // time a little below it.
    TransferCause TimeOutCause(const Exchange& exchange) const {
        constexpr auto clockSlack = std::chrono::milliseconds(250);
        const bool overallLimitReached =
            !exchange.Streams() && exchange.Elapsed() + clockSlack >= options_.wholeAnswerLimit;
        return !exchange.Connected() || overallLimitReached ? TransferCause::TimedOut
                                                            : TransferCause::Stalled;
    }

    TransferCause CauseOf(CURLcode code, const Exchange& exchange) const {
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransferCause::NameNotFound;
        case CURLE_COULDNT_CONNECT:
            return TransferCause::CouldNotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return TimeOutCause(exchange);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return TransferCause::ConnectionCut;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return TransferCause::Certificate;
        case CURLE_TOO_MANY_REDIRECTS:
            return TransferCause::TooManyRedirects;
        default:
            return TransferCause::Invalid;
        }
    }

    void ThrowOnFailure(CURLcode result, const Exchange& exchange, const HttpRequest& request) const {
        if (result == CURLE_OK) {
            return;
        }
        if (result == CURLE_ABORTED_BY_CALLBACK && exchange.Cancelled()) {
            throw HttpCancelledError(CancelledMessage(request));
        }
        const std::string exchangeName = request.method + " " + request.uri;
        if (exchange.TooLarge()) {
            throw HttpBodyTooLargeError(exchangeName);
        }
        if (!exchange.Refusal().empty()) {
            throw HttpTransportError(exchange.Refusal() + " (" + exchangeName + ")");
        }
        const TransferCause cause = CauseOf(result, exchange);
        const std::string message = TransferFailureText(cause) + " (curl " + std::to_string(result) + ": " +
                                    exchange.ErrorText(result) + "; " + exchangeName + ")";
        if (cause == TransferCause::Stalled || cause == TransferCause::TimedOut) {
            throw HttpTimeoutError(cause, message);
        }
        throw HttpTransportError(cause, message);
    }

    static std::string CancelledMessage(const HttpRequest& request) {
        return "Anfrage abgebrochen: " + request.method + " " + request.uri;
    }

    static long long Milliseconds(std::chrono::seconds duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }

    const TransportOptions options_;
    std::shared_ptr<SlotPool> pool_ = SharedPool(options_.caBundle);
};

} // namespace

std::unique_ptr<HttpHandler> MakeCurlTransport(const TransportOptions& options) {
    InitializeCurlOnce();
    return std::make_unique<CurlTransport>(options);
}

} // namespace launcher::net
