// Write batching for the relay path.
//
// A relay channel's reader forwards each frame as soon as it has parsed
// it; writing every 1.4 KB frame to the receiver's socket on its own would
// cost one system call per packet. Instead, while a reader forwards
// (inside a Batch scope), writes to a BatchedConn collect in that
// connection's pending buffer; they go out in one write when the reader is
// about to read its own socket again (its input buffer is used up: nothing
// more to forward without waiting), when the pending buffer is full, or
// when any other thread writes to the same connection (its write is put
// behind the pending bytes, so the stream keeps its order). Latency is
// therefore not added: bytes wait only while the forwarding thread has
// more input at hand.
//
// Thread safety: every BatchedConn operation may be called from any thread;
// each thread keeps its own short list of connections it left bytes in.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/conn.h"

namespace zenmar::lab {

class BatchedConn final : public base::Conn, public std::enable_shared_from_this<BatchedConn> {
 public:
  // Pending bytes beyond this go out at once (a frame is at most 64 KiB).
  static constexpr std::size_t kMaxPending = 64 * 1024;

  explicit BatchedConn(std::unique_ptr<base::Conn> inner);

  // Flushes what this thread batched anywhere, then reads.
  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override;
  Status write(const Context& ctx, std::span<const uint8_t> data) override;
  Status close() override { return inner_->close(); }
  Status close_write() override;
  void set_read_deadline(time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(time_point t) override { inner_->set_write_deadline(t); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  int native_handle() const override { return inner_->native_handle(); }

  // Writes out the pending bytes.
  Status Flush();

 private:
  Status flush_locked();

  std::unique_ptr<base::Conn> inner_;
  std::mutex mu_;  // pending_ and the order of writes to inner_
  std::vector<uint8_t> pending_;
};

// Marks the current thread as forwarding for its lifetime.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// Writes out everything the current thread left pending.
void FlushBatches();

// A unique handle on a shared BatchedConn (for owners that take a
// unique_ptr<base::Conn>).
std::unique_ptr<base::Conn> Handle(std::shared_ptr<BatchedConn> conn);

}  // namespace zenmar::lab
