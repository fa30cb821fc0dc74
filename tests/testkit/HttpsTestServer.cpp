#include "testkit/HttpsTestServer.h"

#include "platform/Sockets.h"
#include "testkit/TestCertificates.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <exception>
#include <thread>

namespace launcher::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Sessions on different connections run in parallel on these threads, which is why ServerCore
// locks everything it shares.
constexpr std::size_t serverThreadCount = 4;
// 256 MiB, 268,435,456 bytes; a larger request body makes the read fail, and the session ends
// without an answer.
constexpr std::uint64_t requestBodyLimit = 256 * 1024 * 1024;

char LowerAscii(char letter) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, which it does not accept.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

std::string StandardReason(int status) {
    return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

// Generated bodies go out in pieces of 262,144 bytes: a 600,000-byte body is sent as 262,144 +
// 262,144 + 75,712.
constexpr std::size_t generatedPieceSize = 256 * 1024;

// The head of a response as it goes over the wire, with the Content-Length of the full body unless the
// response leaves it out.
std::string RenderHead(const ScriptedResponse& scripted, unsigned version, std::uint64_t bodySize) {
    // Beast encodes the version as major*10+minor, so 11 renders as HTTP/1.1. An empty
    // reasonPhrase falls back to the standard one, so 200 gets OK.
    std::string head =
        "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
        std::to_string(scripted.status) + " " +
        (scripted.reasonPhrase.empty() ? StandardReason(scripted.status) : scripted.reasonPhrase) + "\r\n";
    for (const auto& [name, value] : scripted.headers) {
        head += name + ": " + value + "\r\n";
    }
    // With announceLength off, only the scripted headers go out, so a test can send a body with no
    // Content-Length or with one of its own.
    if (scripted.announceLength) {
        head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    }
    return head + "\r\n";
}

} // namespace

// Compares byte by byte after ASCII lower-casing, so Content-Type and content-type are equal under
// this order.
bool CaseInsensitiveLess::operator()(std::string_view left, std::string_view right) const {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char a, char b) { return LowerAscii(a) < LowerAscii(b); });
}

std::string ReceivedRequest::Header(std::string_view name) const {
    // An absent header and an empty one both give the empty string.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string ReceivedRequest::Path() const {
    // Cuts at the first '?': /files/a?x=1 gives /files/a. Without '?', find returns npos and the
    // whole target is kept.
    return target.substr(0, target.find('?'));
}

ScriptedResponse ScriptedResponse::Text(int status, std::string body, std::string contentType) {
    ScriptedResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", std::move(contentType));
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::Json(int status, std::string body) {
    return Text(status, std::move(body), "application/json; charset=utf-8");
}

// A redirect carries only the Location header and no body.
ScriptedResponse ScriptedResponse::Redirect(int status, std::string location) {
    ScriptedResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

ScriptedResponse ScriptedResponse::CloseWithoutAnswer() {
    ScriptedResponse response;
    response.misbehaviour = Misbehaviour::CloseWithoutAnswer;
    return response;
}

ScriptedResponse ScriptedResponse::Stall() {
    ScriptedResponse response;
    response.misbehaviour = Misbehaviour::Stall;
    return response;
}

ScriptedResponse ScriptedResponse::PartialBodyThenStall(std::string fullBody, std::size_t bytesSent) {
    // Built through PartialBodyThenDrop so the same clamping applies, then switched to stall after
    // the partial write.
    ScriptedResponse response = PartialBodyThenDrop(std::move(fullBody), bytesSent);
    response.misbehaviour = Misbehaviour::PartialBodyThenStall;
    return response;
}

ScriptedResponse ScriptedResponse::PartialBodyThenDrop(std::string fullBody, std::size_t bytesSent) {
    ScriptedResponse response;
    response.body = std::move(fullBody);
    // Clamped to the body: a 10-byte body with bytesSent 50 sends all 10 bytes and still drops the
    // connection afterwards.
    response.partialBodyBytes = std::min(bytesSent, response.body.size());
    response.misbehaviour = Misbehaviour::PartialBodyThenDrop;
    return response;
}

ScriptedResponse ScriptedResponse::Trickle(std::string body, std::size_t bytesPerPiece,
                                           std::chrono::milliseconds interval) {
    ScriptedResponse response;
    response.body = std::move(body);
    // Zero is raised to one byte, so every trickle step makes progress and the body always ends.
    response.trickleBytes = std::max<std::size_t>(bytesPerPiece, 1);
    response.trickleInterval = interval;
    response.misbehaviour = Misbehaviour::Trickle;
    return response;
}

// The generator gets the offset of each piece and a span to fill; size is what the head announces
// and how far the pieces go.
ScriptedResponse ScriptedResponse::Generated(std::uint64_t size,
                                             std::function<void(std::uint64_t, std::span<char>)> generate) {
    ScriptedResponse response;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.generateBody = std::move(generate);
    response.generatedSize = size;
    return response;
}

// These bytes go out verbatim; no head is rendered for them.
ScriptedResponse ScriptedResponse::Raw(std::string bytes) {
    ScriptedResponse response;
    response.rawBytes = std::move(bytes);
    response.misbehaviour = Misbehaviour::RawBytes;
    return response;
}

namespace {

// What the connections share: the TLS setup, the handler and the record of requests.
class ServerCore {
public:
    explicit ServerCore(RequestHandler handler);

    ssl::context& SslContext() { return sslContext_; }

    void SetHandler(RequestHandler handler);
    // Records the request and asks the handler for the answer; a throwing handler gives a 500.
    ScriptedResponse Answer(ReceivedRequest request);

    void CountConnection();
    std::vector<ReceivedRequest> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    std::size_t AcceptedConnections() const;

private:
    ssl::context sslContext_{ssl::context::tls_server};
    mutable std::mutex mutex_;
    mutable std::condition_variable requestArrived_;
    RequestHandler handler_;
    std::vector<ReceivedRequest> requests_;
    std::size_t acceptedConnections_ = 0;
};

// One TCP connection: TLS handshake, then requests one after the other while the client keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Every pending handler captures a shared_ptr to the session, which keeps it alive. When no
    // operation is pending, the last copy goes away and the socket with it.
    Session(tcp::socket socket, ServerCore& server)
        : stream_(std::move(socket), server.SslContext()), server_(server) {}

    void Start() {
        stream_.async_handshake(ssl::stream_base::server,
                                beast::bind_front_handler(&Session::OnHandshake, shared_from_this()));
    }

private:
    void OnHandshake(const beast::error_code& error) {
        if (!error) {
            ReadRequest();
        }
    }

    void ReadRequest() {
        // A fresh parser for each request, because a Beast parser reads one message. buffer_ is
        // kept, so bytes of a next request already read are not lost.
        parser_.emplace();
        parser_->body_limit(requestBodyLimit);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::OnRequest, shared_from_this()));
    }

    void OnRequest(const beast::error_code& error, std::size_t /*bytes*/) {
        if (error) {
            return; // the client closed the connection or sent something that is not HTTP
        }
        http::request<http::string_body> request = parser_->release();
        ReceivedRequest received;
        received.method = std::string(request.method_string());
        received.target = std::string(request.target());
        // A repeated header is folded into one entry joined by ", ": two Accept headers with a and
        // b give "a, b".
        for (const auto& field : request) {
            const std::string name(field.name_string());
            const auto [existing, inserted] = received.headers.emplace(name, std::string(field.value()));
            if (!inserted) {
                existing->second += ", " + std::string(field.value());
            }
        }
        received.body = std::move(request.body());

        // Answer may run at the same time for several connections; each session only serialises
        // its own steps.
        const ScriptedResponse scripted = server_.Answer(std::move(received));
        switch (scripted.misbehaviour) {
        case ScriptedResponse::Misbehaviour::None:
            // A generated body bypasses Beast and always closes after the last piece, whatever
            // keep-alive the client asked for.
            if (scripted.generateBody) {
                WriteGenerated(scripted, request.version());
            } else {
                WriteResponse(scripted, request.version(), request.keep_alive());
            }
            break;
        case ScriptedResponse::Misbehaviour::CloseWithoutAnswer:
            Drop();
            break;
        case ScriptedResponse::Misbehaviour::Stall:
            Stall();
            break;
        case ScriptedResponse::Misbehaviour::PartialBodyThenDrop:
            WritePartialThenDrop(scripted, request.version());
            break;
        case ScriptedResponse::Misbehaviour::PartialBodyThenStall:
            WritePartialThenStall(scripted, request.version());
            break;
        case ScriptedResponse::Misbehaviour::RawBytes:
            WriteRawThenClose(scripted.rawBytes);
            break;
        case ScriptedResponse::Misbehaviour::Trickle:
            WriteTrickle(scripted, request.version());
            break;
        }
    }

    // The head at once, then a piece of the body per interval; the connection closes after the last.
    void WriteTrickle(const ScriptedResponse& scripted, unsigned version) {
        // The head and the remaining body live in members, because async_write needs its buffers
        // to outlive the call.
        raw_ = RenderHead(scripted, version, scripted.body.size());
        pending_ = scripted.body;
        pieceSize_ = scripted.trickleBytes;
        interval_ = scripted.trickleInterval;
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (!error) {
                                  self->TrickleNext();
                              }
                          });
    }

    // Every piece waits one interval first, the first included. A 10-byte body in 4-byte pieces
    // goes out as 4, 4 and 2. The empty remainder then ends the connection with a TLS shutdown.
    void TrickleNext() {
        if (pending_.empty()) {
            WriteRawThenClose({});
            return;
        }
        timer_.expires_after(interval_);
        timer_.async_wait([self = shared_from_this()](const beast::error_code& waited) {
            // A failed or cancelled wait, as when the io_context stops, ends the chain.
            if (waited) {
                return;
            }
            const std::size_t length = std::min(self->pieceSize_, self->pending_.size());
            self->raw_ = self->pending_.substr(0, length);
            self->pending_.erase(0, length);
            asio::async_write(self->stream_, asio::buffer(self->raw_),
                              [self](const beast::error_code& error, std::size_t) {
                                  if (!error) {
                                      self->TrickleNext();
                                  }
                              });
        });
    }

    // The head, then the body as the generator makes it, one piece in memory at a time; the connection
    // closes after the last.
    void WriteGenerated(const ScriptedResponse& scripted, unsigned version) {
        raw_ = RenderHead(scripted, version, scripted.generatedSize);
        generate_ = scripted.generateBody;
        generatedSize_ = scripted.generatedSize;
        generatedSent_ = 0;
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (!error) {
                                  self->WriteNextGeneratedPiece();
                              }
                          });
    }

    void WriteNextGeneratedPiece() {
        // generatedSent_ grows by exactly each piece's length and never past the size, so equality
        // marks the end.
        if (generatedSent_ == generatedSize_) {
            WriteRawThenClose({});
            return;
        }
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(generatedPieceSize, generatedSize_ - generatedSent_));
        // piece_ is reused for every piece, so only one piece is in memory at a time.
        piece_.resize(length);
        generate_(generatedSent_, std::span<char>(piece_.data(), length));
        generatedSent_ += length;
        asio::async_write(stream_, asio::buffer(piece_),
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (!error) {
                                  self->WriteNextGeneratedPiece();
                              }
                          });
    }

    void WriteResponse(const ScriptedResponse& scripted, unsigned version, bool clientKeepsAlive) {
        response_.emplace();
        response_->version(version);
        response_->result(static_cast<unsigned>(scripted.status));
        if (!scripted.reasonPhrase.empty()) {
            response_->reason(scripted.reasonPhrase);
        }
        for (const auto& [name, value] : scripted.headers) {
            response_->insert(name, value);
        }
        response_->body() = scripted.body;
        // The connection stays open only when the client asked for it and the script does not
        // demand a close.
        response_->keep_alive(clientKeepsAlive && !scripted.closeConnection);
        // prepare_payload sets Content-Length from the string body.
        response_->prepare_payload();
        http::async_write(stream_, *response_,
                          beast::bind_front_handler(&Session::OnWritten, shared_from_this()));
    }

    void OnWritten(const beast::error_code& error, std::size_t /*bytes*/) {
        if (error) {
            return;
        }
        // A kept-alive connection loops back to read the next request; otherwise a TLS close
        // follows.
        if (response_->keep_alive()) {
            ReadRequest();
        } else {
            // The shutdown's outcome is ignored; the session is released when its handler returns.
            stream_.async_shutdown([self = shared_from_this()](const beast::error_code&) {});
        }
    }

    // Keeps the connection open without a byte for the client; reading only notices when it goes away.
    void Stall() {
        // Whatever the client sends is read into discard_ and thrown away. The loop ends only when
        // a read fails, as when the client closes.
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                    if (!error) {
                                        self->Stall();
                                    }
                                });
    }

    void WritePartialThenDrop(const ScriptedResponse& scripted, unsigned version) {
        raw_ = RenderHead(scripted, version, scripted.body.size()) +
               scripted.body.substr(0, scripted.partialBodyBytes);
        // Drops whether or not the write succeeded.
        asio::async_write(
            stream_, asio::buffer(raw_),
            [self = shared_from_this()](const beast::error_code&, std::size_t) { self->Drop(); });
    }

    void WritePartialThenStall(const ScriptedResponse& scripted, unsigned version) {
        raw_ = RenderHead(scripted, version, scripted.body.size()) +
               scripted.body.substr(0, scripted.partialBodyBytes);
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (!error) {
                                  self->Stall();
                              }
                          });
    }

    // A clean TLS end after the bytes, so a client reading up to the end of the connection sees it.
    void WriteRawThenClose(const std::string& bytes) {
        // Copied into raw_ first, because the argument may be a temporary such as {} and the
        // buffer must outlive the write. Empty bytes only close.
        raw_ = bytes;
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (error) {
                                  return;
                              }
                              self->stream_.async_shutdown(
                                  [self](const beast::error_code&) { self->Drop(); });
                          });
    }

    // Ends the TCP connection without a TLS close_notify, as a crashed server or a broken network would.
    void Drop() {
        // Errors are ignored, since the peer may already have closed the socket.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    ServerCore& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::string raw_;
    std::array<char, 4096> discard_{};
    // Bound to the stream's executor, the session's strand, so timer handlers never run alongside
    // the session's I/O handlers.
    asio::steady_timer timer_{stream_.get_executor()};
    std::string pending_; // of a trickled body
    std::size_t pieceSize_ = 0;
    std::chrono::milliseconds interval_{0};
    std::function<void(std::uint64_t, std::span<char>)> generate_;
    std::uint64_t generatedSize_ = 0;
    std::uint64_t generatedSent_ = 0;
    std::vector<char> piece_;
};

// The certificate chain and key come from the shared test certificates. SSLv2 and SSLv3 are turned
// off.
ServerCore::ServerCore(RequestHandler handler) : handler_(std::move(handler)) {
    const TestCertificates& certificates = TestCertificates::Get();
    sslContext_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
    sslContext_.use_certificate_chain(asio::buffer(certificates.ServerCertificatePem()));
    sslContext_.use_private_key(asio::buffer(certificates.ServerPrivateKeyPem()), ssl::context::pem);
}

void ServerCore::SetHandler(RequestHandler handler) {
    const std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// The request is logged and the handler copied under the lock, but the handler runs outside it. A
// handler may therefore call Requests or SetHandler, and a swap affects only later requests.
ScriptedResponse ServerCore::Answer(ReceivedRequest request) {
    RequestHandler handler;
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    requestArrived_.notify_all();
    if (!handler) {
        // Without a handler, every request is still logged and answered with 404.
        return ScriptedResponse::Text(404, "no handler");
    }
    try {
        return handler(request);
    } catch (const std::exception& error) {
        return ScriptedResponse::Text(500, std::string("test handler failed: ") + error.what());
    }
}

void ServerCore::CountConnection() {
    const std::lock_guard lock(mutex_);
    ++acceptedConnections_;
}

std::vector<ReceivedRequest> ServerCore::Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool ServerCore::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and returns at once when enough requests
    // already arrived; false means the limit ran out first.
    return requestArrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t ServerCore::AcceptedConnections() const {
    const std::lock_guard lock(mutex_);
    return acceptedConnections_;
}

} // namespace

class HttpsTestServer::Impl {
public:
    explicit Impl(RequestHandler handler);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ServerCore& Core() { return core_; }
    std::uint16_t Port() const { return port_; }

private:
    void Accept();

    ServerCore core_;
    // Declared after the core: sessions still pending die with the io_context, before the core they use.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

HttpsTestServer::Impl::Impl(RequestHandler handler) : core_(std::move(handler)) {
    // Port 0 lets the system choose a free port, read back after bind.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(loopback);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();

    // The first accept is queued before the threads start, so io_.run() has work and does not
    // return at once.
    Accept();
    threads_.reserve(serverThreadCount);
    for (std::size_t index = 0; index < serverThreadCount; ++index) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

HttpsTestServer::Impl::~Impl() {
    // stop() makes every run() return without running pending handlers. The threads are joined
    // before any member is destroyed, since they use this.
    io_.stop();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void HttpsTestServer::Impl::Accept() {
    // Each connection gets a new strand, so one session's handlers never overlap while different
    // sessions run in parallel.
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const beast::error_code& error, tcp::socket socket) {
                               // operation_aborted comes from a closing acceptor and ends the
                               // loop; any other error skips that connection and accepts the next.
                               if (error == asio::error::operation_aborted) {
                                   return;
                               }
                               if (!error) {
                                   core_.CountConnection();
                                   std::make_shared<Session>(std::move(socket), core_)->Start();
                               }
                               Accept();
                           });
}

HttpsTestServer::HttpsTestServer(RequestHandler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpsTestServer::~HttpsTestServer() = default;

std::string HttpsTestServer::Origin() const {
    return "https://127.0.0.1:" + std::to_string(Port());
}

std::uint16_t HttpsTestServer::Port() const {
    return impl_->Port();
}

std::string HttpsTestServer::CaBundlePath() {
    return TestCertificates::Get().CaBundlePath();
}

void HttpsTestServer::SetHandler(RequestHandler handler) {
    impl_->Core().SetHandler(std::move(handler));
}

std::vector<ReceivedRequest> HttpsTestServer::Requests() const {
    return impl_->Core().Requests();
}

std::size_t HttpsTestServer::RequestCount() const {
    // Copies the whole log to count it.
    return impl_->Core().Requests().size();
}

bool HttpsTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->Core().WaitForRequests(count, limit);
}

std::size_t HttpsTestServer::AcceptedConnections() const {
    return impl_->Core().AcceptedConnections();
}

// A port that was free a moment ago and is closed again: its listener is gone when this returns.
std::uint16_t ClosedPort() {
    // The listener is a temporary destroyed at the end of this full expression, after its port has
    // been copied out.
    return platform::ListenOnLoopback().port;
}

} // namespace launcher::testkit
