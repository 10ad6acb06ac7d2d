/* The tests' HTTP server: one thread accepts, one thread per connection
 * answers; every wait also watches a pipe that the destructor closes, so
 * that a stalled connection ends with the server. */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gst_test {

namespace {

/* Waits until fd is readable; false when the server is stopping. */
bool wait_readable(int fd, int stop)
{
    // The destructor closes the stop pipe's write end, which raises POLLHUP on its read end, so
    // this wait has no timeout of its own and ends on data for fd or on shutdown.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0)
        if (errno != EINTR)
            return false;
    // Stopping wins over readiness: if fd is readable but the stop pipe also fired, the result is
    // false. A hangup on fd itself returns true, and the caller's next recv then sees 0.
    return (fds[1].revents & (POLLIN | POLLHUP)) == 0;
}

bool send_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a client that has gone turn into an error instead of a
        // SIGPIPE that would end the test binary.
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A zero-byte send also counts as failure, so the loop cannot spin without progress.
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

http_server::http_server(std::string folder, std::size_t stall_bytes)
    : folder_(std::move(folder)), stall_bytes_(stall_bytes)
{
    // The address is zeroed, so port 0 is bound and the kernel picks a free port; getsockname
    // reads it back below.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On any failure, errno comes from the failing call, no thread starts, and port_ stays 0.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(listener_, 16) != 0
        || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        start_error_ = std::string("cannot listen on the loopback interface: ") + std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

http_server::~http_server()
{
    // Closing the write end first wakes every wait_readable in the acceptor and connection
    // threads, so the joins below can return.
    if (stop_pipe_[1] >= 0)
        (void) close(stop_pipe_[1]);
    if (acceptor_.joinable())
        acceptor_.join();
    // The acceptor is joined first, so no thread is added to connections_ while this loop walks
    // it.
    for (std::thread &connection : connections_)
        connection.join();
    if (stop_pipe_[0] >= 0)
        (void) close(stop_pipe_[0]);
    if (listener_ >= 0)
        (void) close(listener_);
}

std::string http_server::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void http_server::accept_loop()
{
    while (wait_readable(listener_, stop_pipe_[0])) {
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::lock_guard<std::mutex> hold(lock_);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void http_server::serve(int connection)
{
    std::string request;
    char buffer[4096];
    // Reads only up to the blank line that ends the headers; a request body is never read.
    while (request.find("\r\n\r\n") == std::string::npos && wait_readable(connection, stop_pipe_[0])) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream line(request);
    std::string method, path;
    line >> method >> path;
    bool stall = path.starts_with("/stall/");
    // "/stall/a.ogg" and "/a.ogg" both give "a.ogg"; "/stall/" and an empty path give "", which is
    // answered 404.
    std::string name = stall ? path.substr(7) : path.substr(path.empty() ? 0 : 1);
    std::string body;
    // A name with a slash is refused, so only files directly in folder_ are served.
    bool found = !name.empty() && name.find('/') == std::string::npos;
    if (found) {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        found = in.good() || in.eof();
        body = content.str();
        // An empty or unreadable file is answered as not found.
        found = found && !body.empty();
    }
    std::string head;
    if (!found) {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        body.clear();
    } else if (stall) {
        /* No length: the client cannot tell the stream has stopped. */
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        // With the default stall_bytes of 0, only the headers go out.
        body.resize(std::min(body.size(), stall_bytes_));
    } else {
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    }
    // HEAD keeps the full Content-Length header but sends no body.
    if (method == "HEAD")
        body.clear();
    // After a stalled reply, the connection stays open, draining input, until the client closes or
    // the server stops.
    if (send_all(connection, head.data(), head.size()) && send_all(connection, body.data(), body.size()) && stall)
        while (wait_readable(connection, stop_pipe_[0]))
            if (recv(connection, buffer, sizeof buffer, 0) <= 0)
                break;
    (void) close(connection);
}

} // namespace gst_test
