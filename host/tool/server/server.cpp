#include "server/server.h"

#include <deque>
#include <filesystem>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "child/child_process.h"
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
using Response = http::response<http::string_body>;

namespace {

constexpr auto kLook = std::chrono::milliseconds(100);  // between looks at interrupts and the connection cap

const char* contentTypeOf(const std::string& name) {
    static const std::vector<std::pair<std::string, const char*>> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".json", "application/json; charset=utf-8"}};
    for (const auto& [extension, type] : types)
        if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            return type;
    return "application/octet-stream";
}

const PageFile* pageFile(const std::string& path) {
    const std::string name = path == "/" ? "index.html" : path == "/favicon.ico" ? "favicon.svg" : path.substr(1);
    for (const PageFile& file : pageFiles())
        if (name == file.name) return &file;
    return nullptr;
}

// The headers every answer carries, whatever it is.
void secure(Response& response) {
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy",
                 "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.set(http::field::cache_control, "no-store");
}

class Server;

class Connection : public std::enable_shared_from_this<Connection>, public Reply {
public:
    Connection(tcp::socket socket, Server& server) : stream(std::move(socket)), server(server) {}
    void start() { readRequest(); }
    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    void answer(Answer answer) override;
    void streamLine(const std::string& line) override;
    void streamEnd() override;
    void onGone(std::function<void()> callback) override { gone = std::move(callback); }

private:
    void readRequest();
    void onRead(const beast::error_code& error);
    void respond(http::status status, Answer answer, bool keepAlive);
    void queue(std::string bytes);
    void writeNext();
    void watchForGone();

    beast::tcp_stream stream;
    Server& server;
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    bool keepAlive = false;
    bool streaming = false, streamEnded = false;
    std::deque<std::string> outgoing;  // streamed bytes not yet written
    bool writing = false;
    std::function<void()> gone;
    char probe[1];
};

class Server {
public:
    Server(net::io_context& io, ServeSettings settings, const std::string& temporaryFolder)
        : io(io), acceptor(io), look(io), settings(settings), temporaryFolder(temporaryFolder) {}

    uint16_t listen() {
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), settings.port);
        beast::error_code error;
        acceptor.open(endpoint.protocol(), error);
#if defined(_WIN32)
        // No other program may bind the port beside us; never SO_REUSEADDR.
        const BOOL exclusive = TRUE;
        if (!error && setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
            error = beast::error_code(WSAGetLastError(), net::error::get_system_category());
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
        accept();
        watch();
    }
    int exitCode() const { return 128 + stoppedBy; }

    void dispatch(const Request& request, const std::shared_ptr<Connection>& connection);

private:
    size_t live() {
        connections.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
        return connections.size();
    }
    void accept() {
        // At the cap no connection is accepted: new ones wait in the backlog.
        if (accepting || stoppedBy || live() >= kConnectionCap) return;
        accepting = true;
        acceptor.async_accept([this](const beast::error_code& error, tcp::socket socket) {
            accepting = false;
            if (stoppedBy) return;
            if (!error) {
                keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
                auto connection = std::make_shared<Connection>(std::move(socket), *this);
                connections.push_back(connection);
                connection->start();
            }
            accept();
        });
    }
    // Interrupts arrive as a flag set by child::stopChildrenOnInterrupt's handler.
    void watch() {
        look.expires_after(kLook);
        look.async_wait([this](const beast::error_code& error) {
            if (error) return;
            if (const int signal = child::interruptSignal()) return stop(signal);
            accept();
            watch();
        });
    }
    void stop(int signal) {
        stoppedBy = signal;
        beast::error_code ignored;
        acceptor.close(ignored);
        for (const std::weak_ptr<Connection>& weak : connections)
            if (const auto connection = weak.lock()) connection->close();
        api->stop();
        io.stop();
    }

    net::io_context& io;
    tcp::acceptor acceptor;
    net::steady_timer look;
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
    const bool isApi = target && (target->path == "/api" || target->path.rfind("/api/", 0) == 0);
    const Verdict verdict = checkRequest(request, identity, isApi);
    if (!verdict.passed) {
        connection->answer(verdict.explain ? errorAnswer(verdict.status, verdict.reason) : emptyAnswer(verdict.status));
        return;
    }
    if (!target) return connection->answer(isApi ? errorAnswer(http::status::bad_request, "malformed target") : emptyAnswer(http::status::bad_request));
    if (isApi) return api->handle(request, *target, connection);
    if (target->path == "/guide.html") return connection->answer(api->guidePage());
    const PageFile* file = pageFile(target->path);
    if (!file) return connection->answer(emptyAnswer(http::status::not_found));
    connection->answer({http::status::ok, contentTypeOf(file->name), std::string(reinterpret_cast<const char*>(file->bytes), file->size), {}});
}

void Connection::readRequest() {
    parser.emplace();
    limitParser(*parser);
    // A request must arrive whole within this time of the first look for it.
    stream.expires_after(std::chrono::seconds(kRequestSeconds));
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](const beast::error_code& error, size_t) { self->onRead(error); });
}

void Connection::onRead(const beast::error_code& error) {
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::operation_aborted ||
        error == net::error::connection_reset || error == net::error::eof)
        return close();
    if (error) return respond(statusOfParseError(error), emptyAnswer(statusOfParseError(error)), false);
    stream.expires_never();
    const Request& request = parser->get();
    keepAlive = request.keep_alive();
    server.dispatch(request, shared_from_this());
}

void Connection::answer(Answer answer) {
    if (streaming) return;  // a stream ends with its own last line
    respond(answer.status, std::move(answer), keepAlive);
}

void Connection::respond(http::status status, Answer answer, bool keep) {
    auto response = std::make_shared<Response>(status, 11);
    secure(*response);
    if (!answer.contentType.empty()) response->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) response->set(name, value);
    response->body() = std::move(answer.body);
    response->keep_alive(keep);
    response->prepare_payload();
    http::async_write(stream, *response, [self = shared_from_this(), response](const beast::error_code& error, size_t) {
        if (error || !response->keep_alive()) return self->close();
        self->readRequest();
    });
}

void Connection::streamLine(const std::string& line) {
    if (!streaming) {
        streaming = true;
        Response head(http::status::ok, 11);
        secure(head);
        head.set(http::field::content_type, "application/x-ndjson");
        head.chunked(true);
        head.keep_alive(false);
        std::ostringstream text;
        text << head.base();
        queue(text.str());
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
    if (outgoing.empty()) {
        writing = false;
        if (streamEnded) close();
        return;
    }
    writing = true;
    net::async_write(stream, net::buffer(outgoing.front()), [self = shared_from_this()](const beast::error_code& error, size_t) {
        self->outgoing.pop_front();
        if (error) {
            if (self->gone) std::exchange(self->gone, nullptr)();
            return self->close();
        }
        self->writeNext();
    });
}

// While a stream runs the client sends nothing more; a read that ends means it went away.
void Connection::watchForGone() {
    stream.async_read_some(net::buffer(probe), [self = shared_from_this()](const beast::error_code& error, size_t) {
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
            io.run();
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
