// A small HTTP/1.1 server on loopback for the ranged-fetch tests: one
// thread accepts, one thread per connection answers one request and closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/s3_location.h"

namespace velmorin::testing {

// Filled by parse from the raw request text; the request body is never read.
struct HttpRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The field order is the brace-initialization order the tests rely on, e.g. {200, "OK", {},
// object, true, 10} announces the full Content-Length but sends only the first 10 body bytes.
struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool content_length = true;        // else the body ends with the connection
  // Applied as substr(0, send_bytes), so npos sends the whole body.
  std::size_t send_bytes = std::string::npos;  // of the body, then close
  int delay_ms = 0;                  // before answering
};

class HttpTestServer {
 public:
  // `handler` gets the request and its 0-based number among all requests.
  using Handler = std::function<HttpResponse(const HttpRequest&, int)>;

  // Binds to loopback with sin_port left at zero, so the kernel picks a free port, which
  // getsockname reads back into port_; the acceptor thread starts only once port_ is set.
  explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("test server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // stop_ comes first so the acceptor leaves its loop and connections_ stops growing before it is
  // walked and joined; a delayed answer also stops waiting once stop_ is set.
  ~HttpTestServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listener_);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // High-water mark of active_, raised by each serve thread as it starts.
  int most_connections_at_once() const { return most_active_; }

 private:
  // The 20 ms poll timeout bounds how long the loop takes to notice stop_; each accepted socket
  // gets its own thread, kept for the destructor to join.
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // compare_exchange_weak reloads `most` on failure, so the loop ends once the stored maximum is
    // at least this thread's count, whether this thread or another one wrote it.
    const int active = ++active_;
    int most = most_active_;
    while (active > most && !most_active_.compare_exchange_weak(most, active)) {
    }
    std::string text;
    char buffer[4096];
    // Reads only up to the blank line that ends the headers; a closed or failed socket ends the
    // loop with whatever text arrived.
    while (text.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request = parse(text);
    // The number is taken under the lock in the order requests_ grows, so it is the 0-based count
    // the handler receives; the request is recorded before the handler and any delay run.
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    const HttpResponse response = handler_(request, number);
    // Sleeps in 10 ms steps so that a long delay, such as 5000 ms, is cut short when the server is
    // being destroyed.
    for (int waited = 0; waited < response.delay_ms && !stop_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every answer closes its connection, so each connection carries exactly one request.
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason +
                        "\r\nConnection: close\r\n";
    for (const std::string& h : response.headers) reply += h + "\r\n";
    // Without Content-Length the client can only learn where the body ends from the connection
    // closing.
    if (response.content_length) {
      reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    reply += "\r\n" + response.body.substr(0, response.send_bytes);
    // Counted as open until its answer leaves: a client that has read the
    // answer may connect again before this thread gets to close().
    --active_;
    for (std::size_t sent = 0; sent < reply.size();) {
      // MSG_NOSIGNAL turns a client that already hung up into a send error instead of SIGPIPE; the
      // loop gives up on the first error.
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  // The path is the text between the first two spaces; each line after the request line up to the
  // empty line is a header, its name lowercased and its value stripped of leading spaces, e.g.
  // "Range: bytes=0-9" becomes headers["range"] = "bytes=0-9", and a repeated name keeps its last
  // value.
  static HttpRequest parse(const std::string& text) {
    HttpRequest request;
    const std::size_t first_space = text.find(' ');
    const std::size_t second_space = text.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      request.path = text.substr(first_space + 1, second_space - first_space - 1);
    }
    std::size_t line = text.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t next = text.find("\r\n", line + 2);
      // next == line + 2 marks the empty line that ends the headers.
      if (next == std::string::npos || next == line + 2) break;
      const std::string header = text.substr(line + 2, next - line - 2);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
      }
      line = next;
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it ends
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::atomic<int> active_{0};
  std::atomic<int> most_active_{0};
};

// The object "s3://bucket/dir/a b.tif" on `server`, unsigned.
inline S3Location local_location(const HttpTestServer& server) {
  // Plain HTTP to the server's loopback endpoint; the space in the key is what the tests expect to
  // see percent-encoded as %20 in the path.
  S3Location l;
  l.bucket = "bucket";
  l.key = "dir/a b.tif";
  l.region = "us-east-1";
  l.endpoint = server.endpoint();
  l.custom_endpoint = true;
  l.https = false;
  l.path = "s3://bucket/dir/a b.tif";
  return l;
}

// A 206 of the asked range of `object`, as object storage answers.
inline HttpResponse serve_range(const std::string& object, const HttpRequest& request) {
  std::int64_t first = 0, last = 0;
  const auto it = request.headers.find("range");
  // Only "bytes=first-last" with both ends parses; any other form, or no Range header, gets a 400.
  if (it == request.headers.end() ||
      std::sscanf(it->second.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &first, &last) != 2) {
    return {400, "Bad Request"};
  }
  // For "bytes=100-1099" on a 10000-byte object this gives a 1000-byte body and "Content-Range:
  // bytes 100-1099/10000".
  HttpResponse response{206, "Partial Content"};
  response.headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                             std::to_string(last) + "/" + std::to_string(object.size()));
  response.body = object.substr(first, last - first + 1);
  return response;
}

}  // namespace velmorin::testing
