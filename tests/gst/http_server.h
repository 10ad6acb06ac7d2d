/* A small HTTP server on the loopback interface for the tests: it serves
 * the files of a folder, answers 404 for what is not there, and can send
 * only the start of a file and then stall, as a network stream that stops
 * answering does. */
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gst_test {

class http_server {
public:
    /* Serves folder: GET /FILE sends it whole; GET /stall/FILE sends the
     * headers and the first stall_bytes of it, then nothing more until
     * the server ends; anything else is 404. */
    explicit http_server(std::string folder, std::size_t stall_bytes = 0);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    /* Empty when the server could not start. */
    const std::string &start_error() const { return start_error_; }
    /* "http://127.0.0.1:PORT" + path. */
    std::string url(const std::string &path) const;

private:
    void accept_loop();
    void serve(int connection);

    std::string folder_;
    std::size_t stall_bytes_;
    std::string start_error_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> connections_;
};

} // namespace gst_test
