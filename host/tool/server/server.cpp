#include "server/server.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <list>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "child/child_process.h"
#include "patch/limits.h"
#include "plughost/paths.h"
#include "server/page_files.h"
#include "tool_error.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace plughost::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A page file's type by its extension.
const char* pageFileType(std::string_view name) {
    const size_t dot = name.rfind('.');
    return contentTypeOf(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
}

const PageFile* pageFile(const std::string& path) {
    const std::string name = path == "/" ? "index.html" : path == "/favicon.ico" ? "favicon.svg" : path.substr(1);
    for (const PageFile& file : pageFiles())
        if (name == file.name) return &file;
    return nullptr;
}

// The headers every answer carries, whatever it is.
void secure(http::response_header<>& response) {
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy",
                 "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.set(http::field::cache_control, "no-store");
}

std::string headText(const http::response_header<>& head) {
    std::ostringstream text;
    text << head;
    return text.str();
}

bool isApiPath(const std::optional<Target>& target) {
    return target && (target->path == "/api" || target->path.rfind("/api/", 0) == 0);
}

class Server;

// One client's connection. It reads one request at a time into a buffer of
// bounded size, answers it, and reads the next; every stretch of waiting on
// the client has a deadline, after which the client is dropped.
class Connection : public std::enable_shared_from_this<Connection>, public Reply {
public:
    Connection(tcp::socket socket, Server& server) : socket(std::move(socket)), deadline(this->socket.get_executor()), server(server) {}
    void start() { readRequest(); }
    bool isOpen() const { return socket.is_open(); }
    // Waiting for a request (or the rest of one): such a connection may make room for a new one.
    bool isIdle() const { return isOpen() && reading; }
    Clock::time_point idleSince() const { return readSince; }
    void close();
    // Ends at once, throwing away what was not sent: a client that does not
    // read must not keep our answer, or the slot, any longer.
    void drop();

    void answer(Answer answer) override;
    void streamLine(const std::string& line) override;
    void streamEnd() override;
    void onGone(std::function<void()> callback) override { gone = std::move(callback); }

private:
    void readRequest();
    void readMore();
    void onRead(const beast::error_code& error, size_t bytes);
    void respond(Answer answer, bool keepAlive);
    void queue(std::string bytes);
    void writeNext();
    void watchForGone();
    void expireIn(std::chrono::seconds seconds);
    void ended();

    tcp::socket socket;
    net::steady_timer deadline;
    Server& server;
    beast::flat_buffer buffer{kReadBufferBytes};
    std::optional<RequestParser> parser;
    size_t requestBytes = 0;
    bool headChecked = false;
    bool reading = false;
    Clock::time_point readSince;
    bool keepAlive = false;
    bool answered = false;
    bool streaming = false, streamEnded = false;
    // What is still to be written: queued pieces, then the rest of a body, then a file's bytes.
    std::deque<std::string> outgoing;
    std::string body;
    size_t bodyAt = 0;
    std::shared_ptr<std::FILE> file;
    std::string piece;  // the piece being written
    bool writing = false;
    bool closeWhenWritten = false;
    std::function<void()> gone;
    char probe[1];
};

class Server {
public:
    Server(net::io_context& io, ServeSettings settings, const std::string& temporaryFolder)
        : io(io), acceptor(io), signals(io), settings(std::move(settings)), temporaryFolder(temporaryFolder) {}

    uint16_t listen() {
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), settings.port);
        beast::error_code error;
        acceptor.open(endpoint.protocol(), error);
#if defined(_WIN32)
        // No other program may bind the port beside us: SO_EXCLUSIVEADDRUSE,
        // and never SO_REUSEADDR, which on Windows lets another take it.
        const BOOL exclusive = TRUE;
        if (!error && setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
            error = beast::error_code(WSAGetLastError(), net::error::get_system_category());
#else
        // A restart binds at once over connections of the server before in
        // TIME_WAIT; a second live listener is still refused.
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
        if (error)
            throw ToolError(ExitCode::Usage, "cannot listen on 127.0.0.1:" + std::to_string(settings.port) + ": " + error.message());
        keepFromChildren(static_cast<std::uintptr_t>(acceptor.native_handle()));
        identity.port = acceptor.local_endpoint().port();
        identity.token = randomToken(32);
        settings.port = identity.port;
        api.emplace(io, settings, temporaryFolder);
        return identity.port;
    }
    const std::string& token() const { return identity.token; }
    const Api& served() const { return *api; }

    void start() {
        watchInterrupts();
        accept();
    }
    int exitCode() const { return 128 + stoppedBy; }

    // The answer to a request refused by request_checks, known once its head is read.
    std::optional<Answer> refusal(const Request& request) const {
        const std::optional<Target> target = parseTarget(std::string_view(request.target().data(), request.target().size()));
        const Verdict verdict = checkRequest(request, identity, isApiPath(target));
        if (!verdict.passed) return verdict.explain ? errorAnswer(verdict.status, verdict.reason) : emptyAnswer(verdict.status);
        if (!target)
            return isApiPath(target) ? errorAnswer(http::status::bad_request, "malformed target")
                                     : emptyAnswer(http::status::bad_request);
        return std::nullopt;
    }
    void dispatch(const Request& request, const std::shared_ptr<Connection>& connection);
    std::chrono::seconds requestTime() const { return std::chrono::seconds(settings.requestSeconds); }
    std::chrono::seconds writeTime() const { return std::chrono::seconds(settings.writeSeconds); }
    // A connection closed, or began to wait for a request: room may have come.
    void changed() { accept(); }

private:
    size_t live() {
        connections.remove_if([](const std::weak_ptr<Connection>& weak) {
            const auto connection = weak.lock();
            return !connection || !connection->isOpen();
        });
        return connections.size();
    }
    // The connection waiting longest for a request, which makes room at the cap.
    std::shared_ptr<Connection> longestIdle() {
        std::shared_ptr<Connection> oldest;
        for (const std::weak_ptr<Connection>& weak : connections)
            if (const auto connection = weak.lock(); connection && connection->isIdle())
                if (!oldest || connection->idleSince() < oldest->idleSince()) oldest = connection;
        return oldest;
    }
    void accept() {
        // At the cap with every connection busy answering, new ones wait in
        // the backlog; an idle one is dropped as a new one comes.
        if (accepting || stoppedBy || (live() >= kConnectionCap && !longestIdle())) return;
        accepting = true;
        acceptor.async_accept([this](const beast::error_code& error, tcp::socket socket) {
            accepting = false;
            if (stoppedBy) return;
            if (!error) {
                keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
                if (live() >= kConnectionCap)
                    if (const auto idle = longestIdle()) idle->drop();
                auto connection = std::make_shared<Connection>(std::move(socket), *this);
                connections.push_back(connection);
                connection->start();
            }
            accept();
        });
    }
    // Ctrl-C, SIGTERM and SIGHUP come through the event loop: a signal set on
    // linux32, the console's handler posting here on win32.
    void watchInterrupts() {
#if defined(_WIN32)
        child::onInterrupt([this](int signal) { net::post(io, [this, signal] { stop(signal); }); });
#else
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) signals.add(signal);
        signals.async_wait([this](const beast::error_code& error, int signal) {
            if (error) return;
            child::noteInterrupt(signal);
            stop(signal);
        });
#endif
        // One that came before the watch began.
        if (const int signal = child::interruptSignal()) net::post(io, [this, signal] { stop(signal); });
    }
    void stop(int signal) {
        if (stoppedBy) return;
        stoppedBy = signal;
        beast::error_code ignored;
        acceptor.close(ignored);
        signals.cancel(ignored);
        for (const std::weak_ptr<Connection>& weak : connections)
            if (const auto connection = weak.lock()) connection->close();
        api->stop();
        io.stop();
    }

    net::io_context& io;
    tcp::acceptor acceptor;
    net::signal_set signals;
    ServeSettings settings;
    std::string temporaryFolder;
    ServerIdentity identity;
    std::optional<Api> api;
    std::list<std::weak_ptr<Connection>> connections;
    bool accepting = false;
    int stoppedBy = 0;
};

void Server::dispatch(const Request& request, const std::shared_ptr<Connection>& connection) {
    const std::optional<Target> target = parseTarget(std::string_view(request.target().data(), request.target().size()));
    if (isApiPath(target)) return api->handle(request, *target, connection);
    if (target->path == "/guide.html") return connection->answer(api->guidePage());
    const PageFile* file = pageFile(target->path);
    if (!file) return connection->answer(emptyAnswer(http::status::not_found));
    connection->answer({http::status::ok, pageFileType(file->name), std::string(reinterpret_cast<const char*>(file->bytes), file->size), {}, {}});
}

void Connection::expireIn(std::chrono::seconds seconds) {
    deadline.expires_after(seconds);
    deadline.async_wait([self = shared_from_this()](const beast::error_code& error) {
        // A deadline moved after this wait was due is not reached.
        if (!error && self->deadline.expiry() <= Clock::now()) self->drop();
    });
}

void Connection::ended() {
    beast::error_code ignored;
    deadline.cancel();
    socket.close(ignored);
    reading = false;
    server.changed();
}

void Connection::close() {
    if (!isOpen()) return;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    ended();
}

void Connection::drop() {
    if (!isOpen()) return;
    beast::error_code ignored;
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    ended();
}

void Connection::readRequest() {
    parser.emplace();
    limitParser(*parser);
    requestBytes = 0;
    headChecked = false;
    answered = false;
    reading = true;
    readSince = Clock::now();
    // A request must arrive whole within this time of the first look for it.
    expireIn(server.requestTime());
    server.changed();
    readMore();
}

void Connection::readMore() {
    http::async_read_some(socket, buffer, *parser,
                          [self = shared_from_this()](const beast::error_code& error, size_t bytes) { self->onRead(error, bytes); });
}

void Connection::onRead(const beast::error_code& error, size_t bytes) {
    requestBytes += bytes;
    if (!isOpen()) return;
    if (error == http::error::end_of_stream || error == http::error::partial_message || error == net::error::operation_aborted ||
        error == net::error::connection_reset || error == net::error::eof)
        return close();
    reading = false;
    if (error) return respond(emptyAnswer(statusOfParseError(error)), false);
    if (requestBytes > kRequestBytes) return respond(emptyAnswer(http::status::payload_too_large), false);
    // A request refused by its head is answered before its body is read, and its connection closed.
    if (parser->is_header_done() && !headChecked) {
        headChecked = true;
        if (std::optional<Answer> refused = server.refusal(parser->get())) return respond(std::move(*refused), false);
    }
    if (!parser->is_done()) {
        reading = true;
        return readMore();
    }
    deadline.cancel();
    keepAlive = parser->get().keep_alive();
    server.dispatch(parser->get(), shared_from_this());
}

void Connection::answer(Answer answer) {
    if (streaming || answered) return;  // a stream ends with its own last line
    respond(std::move(answer), keepAlive);
}

void Connection::respond(Answer answer, bool keep) {
    answered = true;
    if (!isOpen()) return;
    http::response_header<> head;
    head.version(11);
    head.result(answer.status);
    secure(head);
    if (!answer.contentType.empty()) head.set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) head.set(name, value);
    head.set(http::field::content_length, std::to_string(answer.file ? answer.fileSize : answer.body.size()));
    // A refused request, or one that asked for it, ends its connection.
    keep = keep && static_cast<int>(answer.status) < 400;
    head.set(http::field::connection, keep ? "keep-alive" : "close");
    closeWhenWritten = !keep;
    body = std::move(answer.body);
    bodyAt = 0;
    file = std::move(answer.file);
    queue(headText(head));
}

void Connection::streamLine(const std::string& line) {
    if (!streaming) {
        streaming = answered = true;
        http::response_header<> head;
        head.version(11);
        head.result(http::status::ok);
        secure(head);
        head.set(http::field::content_type, contentTypeOf("ndjson"));
        head.set(http::field::transfer_encoding, "chunked");
        head.set(http::field::connection, "close");
        closeWhenWritten = true;
        queue(headText(head));
        watchForGone();
    }
    const std::string chunk = line + "\n";
    std::ostringstream size;
    size << std::hex << chunk.size();
    queue(size.str() + "\r\n" + chunk + "\r\n");
}

void Connection::streamEnd() {
    streamEnded = true;
    queue("0\r\n\r\n");
}

void Connection::queue(std::string bytes) {
    outgoing.push_back(std::move(bytes));
    if (!writing) writeNext();
}

void Connection::writeNext() {
    if (!isOpen()) return;
    piece.clear();
    if (!outgoing.empty()) {
        piece = std::move(outgoing.front());
        outgoing.pop_front();
    } else if (bodyAt < body.size()) {
        const size_t take = std::min(kAnswerPieceBytes, body.size() - bodyAt);
        piece.assign(body, bodyAt, take);
        bodyAt += take;
    } else if (file) {
        piece.resize(kAnswerPieceBytes);
        piece.resize(std::fread(&piece[0], 1, piece.size(), file.get()));
        // A file that cannot be read to its end leaves the answer short of its length: end it there.
        if (std::ferror(file.get())) return drop();
        if (piece.empty()) file.reset();
    }
    if (piece.empty()) {
        writing = false;
        deadline.cancel();
        body.clear();
        if (streaming && !streamEnded) return;  // more lines to come
        if (closeWhenWritten) return close();
        return readRequest();
    }
    writing = true;
    // Each piece must be taken within the time limit, or the client is dropped.
    expireIn(server.writeTime());
    net::async_write(socket, net::buffer(piece), [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (error) {
            if (self->gone) std::exchange(self->gone, nullptr)();
            return self->drop();
        }
        self->writeNext();
    });
}

// While a stream runs the client sends nothing more; a read that ends means it went away.
void Connection::watchForGone() {
    socket.async_read_some(net::buffer(probe), [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (!error && !self->streamEnded) return self->watchForGone();
        if (self->gone && !self->streamEnded) std::exchange(self->gone, nullptr)();
    });
}

// The lines after the address: how to use it, stop and start again, and where unsaved edits wait.
std::string howToUse(const Api& api, uint16_t port) {
    const std::string& folder = api.folderPath();
    const std::string quoted = folder.find_first_of(" '\"&;()") == std::string::npos ? folder : "\"" + folder + "\"";
    std::string text = "Open the address above in a web browser to build, run and save the patches in " + folder + ".\n" +
                       "Ctrl-C stops the server; plughost serve " + quoted + " --port " + std::to_string(port) +
                       " starts it again (with a new token in its address).\n";
    const std::string& kept = api.recoveryPlace();
    return text + (kept.empty() ? "Unsaved edits cannot be kept between starts: this user has no state folder.\n"
                                : "Unsaved edits are kept in " + kept + " and offered again until saved or discarded.\n");
}

}  // namespace

int serve(ServeSettings settings, std::FILE* address) {
    const std::string temporaryFolder = makeTemporaryFolder();
    if (temporaryFolder.empty()) throw ToolError(ExitCode::OutputNotWritable, "cannot make a temporary folder");
    int code = 0;
    {
        net::io_context io(1);
        Server server(io, std::move(settings), temporaryFolder);
        try {
            const uint16_t port = server.listen();
            std::fprintf(address, "http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(port), server.token().c_str());
            std::fputs(howToUse(server.served(), port).c_str(), address);
            std::fflush(address);
            server.start();
            // No request ends the server: what a handler throws past its own
            // frame is said on standard error, and serving goes on.
            for (;;) {
                try {
                    io.run();
                    break;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "plughost: serve: %s\n", oneLine(error.what()).c_str());
                }
            }
            code = server.exitCode();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(pathFromUtf8(temporaryFolder), ignored);
            throw;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(pathFromUtf8(temporaryFolder), ignored);
    return code;
}

}  // namespace plughost::server
