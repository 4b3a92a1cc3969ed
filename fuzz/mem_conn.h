// A stream over bytes already in memory, for fuzzers that run a connection's
// reader on their own thread: reads hand out the input (at most `chunk`
// bytes each, so buffered readers refill many times) and then end with EOF;
// writes are collected in `written`. Nothing blocks and nothing needs a
// second thread, so one input costs microseconds instead of a pipe, two
// threads and a timeout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/errc.h"

namespace zenmar::fuzzing {

class MemConn final : public base::Conn {
 public:
  explicit MemConn(std::span<const uint8_t> input, std::size_t chunk = 4096) : in_(input), chunk_(chunk ? chunk : 1) {}

  // Runs before every read, the one that meets the end included: lets a
  // harness act between two refills of the reader's buffer, on the same
  // thread.
  std::function<void()> before_read;
  std::vector<uint8_t> written;
  bool closed = false;
  bool write_closed = false;

  using base::Conn::read;
  using base::Conn::write;

  Result<std::size_t> read(const Context&, std::span<uint8_t> buf) override {
    if (closed) return base::fail(base::ErrNetClosed());
    if (buf.empty()) return std::size_t{0};
    if (before_read) before_read();
    if (at_ == in_.size()) return base::fail(base::ErrEOF());
    const std::size_t n = std::min({buf.size(), chunk_, in_.size() - at_});
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status write(const Context&, std::span<const uint8_t> data) override {
    if (closed || write_closed) return base::fail(base::ErrNetClosed());
    written.insert(written.end(), data.begin(), data.end());
    return base::ok();
  }
  Status close() override {
    closed = true;
    return base::ok();
  }
  Status close_write() override {
    write_closed = true;
    return base::ok();
  }
  void set_read_deadline(time_point) override {}
  void set_write_deadline(time_point) override {}
  std::string local_address() const override { return "pipe"; }
  std::string remote_address() const override { return "pipe"; }

 private:
  std::span<const uint8_t> in_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

}  // namespace zenmar::fuzzing
