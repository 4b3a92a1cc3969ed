// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: one request
// per connection, answers chosen by a handler, optional TLS. It can also
// misbehave: close without answering, or never answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/resolver.h"
#include "api/transport.h"
#include "base/format.h"

namespace zenmar::api::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
};

struct Reply {
  enum class Mode {
    Answer,  // status and body
    Close,   // read the request, close without a byte of answer
    Hang,    // read the request, never answer (until the server stops)
  };
  int status = 200;
  std::string body;
  Mode mode = Mode::Answer;
};

using Table = std::map<std::string, std::vector<std::string>>;

// A resolver answering from a table; counts its lookups.
class FakeResolver final : public Resolver {
 public:
  explicit FakeResolver(Table table) : table_(std::move(table)) {}
  base::Result<std::vector<std::string>> Lookup(const base::Context&, const std::string& host) override {
    ++lookups;
    auto it = table_.find(host);
    if (it == table_.end()) return base::fail(base::errorf("lookup %s: no such host", host));
    return it->second;
  }
  std::atomic<int> lookups{0};

 private:
  Table table_;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  struct TLSFiles {
    std::string cert_file;  // PEM
    std::string key_file;   // PEM
  };

  explicit TestServer(Handler handler, std::optional<TLSFiles> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path ("https" with TLS).
  std::string url(const std::string& path = "/api/peer") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zenmar::api::testing
