#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each
// connection gets its own thread and one request; the handler writes the raw
// response bytes itself, so tests can send exactly what they need (cut-off
// bodies, stalls, chunked framing, redirect chains, no answer at all).
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_os.h"

namespace qm_test {

struct TestRequest {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL when sent to a proxy
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    // The value of the first header with this (lower-case) name, or "".
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
    bool has_header(std::string_view name) const {
        for (const auto& kv : headers)
            if (kv.first == name) return true;
        return false;
    }
};

class LoopbackHttpServer;

class TestConnection {
public:
    TestConnection(os::Socket fd, LoopbackHttpServer& server) : fd_(fd), server_(server) {}

    // Sends all bytes; false once the peer has gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            long n = os::send_some(fd_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool send_chunk(std::string_view data) {  // one chunk of a chunked body
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return send(size) && send(data) && send("\r\n");
    }
    bool end_chunks() { return send("0\r\n\r\n"); }

    // Waits until the server stops or `d` passes; true when the server stops.
    inline bool wait_for_stop(std::chrono::milliseconds d);
    // Waits until the server stops: a server that never answers.
    inline void hang();

private:
    os::Socket fd_;
    LoopbackHttpServer& server_;
};

using TestHandler = std::function<void(const TestRequest&, TestConnection&)>;

class LoopbackHttpServer {
public:
    // Port 0 picks a free port; a fixed port throws when it is taken.
    explicit LoopbackHttpServer(TestHandler handler, int port = 0) : handler_(std::move(handler)) {
        listen_fd_ = os::listen_loopback(port, port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    ~LoopbackHttpServer() { stop(); }

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int requests_seen() const { return requests_.load(); }
    std::vector<TestRequest> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

    // Ends every connection (also those whose handler hangs) and joins all threads.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            for (os::Socket fd : open_fds_) os::shutdown_both(fd);
        }
        cv_.notify_all();
        os::stop_listening(listen_fd_);
        if (acceptor_.joinable()) acceptor_.join();
        os::close_listener(listen_fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    bool wait_for_stop(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, d, [this] { return stopping_; });
    }

private:
    void accept_loop() {
        for (;;) {
            os::Socket fd = os::accept_one(listen_fd_);
            if (fd == os::kNoSocket) return;
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                os::close_socket(fd);
                return;
            }
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(os::Socket fd) {
        os::set_no_delay(fd);
        TestRequest req;
        if (read_head(fd, req)) {
            ++requests_;
            {
                std::lock_guard<std::mutex> lock(mu_);
                seen_.push_back(req);
            }
            TestConnection conn(fd, *this);
            handler_(req, conn);
        }
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
            if (*it == fd) {
                open_fds_.erase(it);
                break;
            }
        os::shutdown_send(fd);
        os::close_socket(fd);
    }

    static bool read_head(os::Socket fd, TestRequest& req) {
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos) {
            long n = os::recv_some(fd, tmp, sizeof tmp);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            if (buf.size() > 65536) return false;
        }
        buf.resize(buf.find("\r\n\r\n") + 2);
        size_t eol = buf.find("\r\n");
        std::string first = buf.substr(0, eol);
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return false;
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = eol + 2;
        while (pos < buf.size()) {
            size_t end = buf.find("\r\n", pos);
            std::string line = buf.substr(pos, end - pos);
            pos = end + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(name, value);
        }
        return true;
    }

    TestHandler handler_;
    os::Socket listen_fd_ = os::kNoSocket;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<os::Socket> open_fds_;
    std::vector<std::thread> workers_;
    std::vector<TestRequest> seen_;
    std::atomic<int> requests_{0};
};

inline bool TestConnection::wait_for_stop(std::chrono::milliseconds d) { return server_.wait_for_stop(d); }
inline void TestConnection::hang() {
    while (!server_.wait_for_stop(std::chrono::hours(1))) {
    }
}

// A whole response with a content-length and "connection: close".
inline std::string http_response(int status, std::string_view body,
                                 std::string_view content_type = "application/octet-stream",
                                 std::string_view extra_headers = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += extra_headers;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// A response head only; the handler sends the body itself.
inline std::string http_head(int status, std::string_view extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
           "Connection: close\r\n\r\n";
}

}  // namespace qm_test
