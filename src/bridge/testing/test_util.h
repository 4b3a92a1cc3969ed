// Helpers for the bridge tests: a connection under test over one end of an
// in-memory pipe, with the test playing the node on the other end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/format.h"
#include "bridge/conn.h"
#include "bridge/log.h"
#include "proto/frame.h"

namespace zenmar::bridge::testing {

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

inline Bytes Frame(uint32_t id, std::string_view payload) {
  Bytes out;
  auto h = proto::Header(id, payload.size());
  out.assign(h->begin(), h->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Captures the bridge hooks' lines while alive.
class HookCapture {
 public:
  HookCapture() {
    auto sink = [this](const logger::SourceLocation&, std::string_view f, std::span<const base::FormatArg> a) {
      std::lock_guard lock(mu_);
      lines_.push_back(base::vformat(f, a));
      cv_.notify_all();
    };
    SetLogHooks({.Debug = logger::Logf([](const logger::SourceLocation&, std::string_view,
                                          std::span<const base::FormatArg>) {}),
                 .Error = logger::Logf(sink)});
  }
  ~HookCapture() { SetLogHooks(logger::Logs::Discard()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (real time, generous) until a line containing `part` was logged.
  bool WaitFor(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Reads one whole frame from the raw node end.
struct RawFrame {
  uint32_t id = 0;
  Bytes payload;
};
inline Result<RawFrame> ReadFrame(base::Conn& c) {
  proto::ConnStream s(c);
  RawFrame f;
  auto st = proto::Unpack(s, [&](uint32_t id, proto::Reader& p) -> Status {
    f.id = id;
    f.payload.resize(p.Remaining());
    return proto::ReadFull(p, f.payload);
  });
  if (!st) return base::fail(st.error());
  return f;
}

// Counts the close handler's runs.
struct Closes {
  std::atomic<int> n{0};
  HandlerClose Handler() {
    return [this](Conn&) { ++n; };
  }
};

inline HandlerReceive Ignore() {
  return [](const Context&, Conn&, proto::Reader&, const Reply*) -> Status { return base::ok(); };
}

}  // namespace zenmar::bridge::testing
