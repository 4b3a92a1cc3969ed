// Test helper: a loopback TCP listener whose every connection is handed to
// a serve function on a task of its own, as the node connection does with a
// pipe stream; and curl as the client.
#pragma once

#include <cstdio>
#include <list>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/task.h"
#include "executor/executor.h"

namespace zenmar::executor::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(ServeFunc fn) : fn_(std::move(fn)) {
    auto l = base::listen_tcp("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(*l);
    accept_ = go([this] {
      for (;;) {
        auto c = listener_->accept(life_);
        if (!c) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        tasks_.push_back(go([this, conn] {
          fn_(life_, *conn);
          (void)conn->close();
        }));
      }
    });
  }
  ~LoopbackServer() { Stop(); }
  // Joins every serve task: returns only once each serve function returned.
  void Stop() {
    listener_->close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.join();
    tasks_.clear();
  }
  // Waits for the serve functions of the finished connections.
  void Drain() {
    std::list<Task> done;
    {
      std::lock_guard lock(mu_);
      done.swap(tasks_);
    }
    for (auto& t : done) t.join();
  }
  std::string Base() const { return "http://" + listener_->address(); }

 private:
  ServeFunc fn_;
  Context life_ = Context::background();
  std::unique_ptr<base::TcpListener> listener_;
  Task accept_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

struct CurlResult {
  int status = 0;
  std::string headers, body, raw;
  std::string header(const std::string& name) const {
    std::string lower_headers = headers, key = name + ":";
    for (auto& c : lower_headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower_headers.find("\n" + key);
    if (p == std::string::npos) return "";
    auto start = headers.find_first_not_of(' ', p + 1 + key.size());
    auto end = headers.find('\r', start);
    return headers.substr(start, end - start);
  }
};

// Runs curl with `args` (shell-quoted by the caller) and parses its -i
// output; the last response counts when there were several.
inline CurlResult Curl(const std::string& args) {
  std::string cmd = "curl -s -i --max-time 10 " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  CurlResult r;
  r.raw = out;
  // 100 Continue and earlier responses come first: take the last head.
  std::size_t pos = 0;
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    r.headers = out.substr(pos, end - pos + 2);
    r.status = std::atoi(r.headers.c_str() + r.headers.find(' ') + 1);
    pos = end + 4;
    if (r.status != 100) break;
  }
  r.body = out.substr(pos);
  return r;
}

}  // namespace zenmar::executor::testing
