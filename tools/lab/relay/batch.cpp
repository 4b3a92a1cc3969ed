/*
 * Implements per-thread write batching: each thread keeps a thread_local list of up to kDirtySlots
 * connections it left pending bytes in. While a Batch is alive on a thread, BatchedConn::write
 * appends to the connection's pending buffer and records the connection in that list.
 * FlushBatches, which BatchedConn::read calls before every read, writes out each listed
 * connection. Writes made outside a Batch, or too large to buffer, first flush the pending bytes
 * under the same mutex, so the stream keeps its order. Handle wraps a shared BatchedConn in a
 * unique base::Conn.
 */
#include "batch.h"

#include <array>

namespace zenmar::lab {

namespace {

// Connections this thread left bytes in. A forwarding thread writes to few
// receivers between two reads; when the list is full it is flushed early.
constexpr std::size_t kDirtySlots = 8;

struct ThreadBatch {
  bool active = false;
  std::size_t n = 0;
  std::array<std::shared_ptr<BatchedConn>, kDirtySlots> dirty;

  // A connection already listed is not added twice. When all slots are taken, every listed
  // connection is flushed first to make room.
  void add(const std::shared_ptr<BatchedConn>& c) {
    for (std::size_t i = 0; i < n; ++i) {
      if (dirty[i] == c) return;
    }
    if (n == dirty.size()) flush();
    dirty[n++] = c;
  }
  // Flush errors are ignored here. Resetting each slot drops the thread's reference, so a closed
  // connection is not kept alive by this list.
  void flush() {
    for (std::size_t i = 0; i < n; ++i) {
      (void)dirty[i]->Flush();
      dirty[i].reset();
    }
    n = 0;
  }
};

thread_local ThreadBatch tl_batch;

class HandleConn final : public base::Conn {
 public:
  explicit HandleConn(std::shared_ptr<BatchedConn> c) : c_(std::move(c)) {}
  // Each call is forwarded to the shared connection; the handle keeps it alive for as long as its
  // owner holds the handle.
  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override { return c_->read(ctx, buf); }
  Status write(const Context& ctx, std::span<const uint8_t> data) override { return c_->write(ctx, data); }
  Status close() override { return c_->close(); }
  Status close_write() override { return c_->close_write(); }
  void set_read_deadline(time_point t) override { c_->set_read_deadline(t); }
  void set_write_deadline(time_point t) override { c_->set_write_deadline(t); }
  std::string local_address() const override { return c_->local_address(); }
  std::string remote_address() const override { return c_->remote_address(); }
  int native_handle() const override { return c_->native_handle(); }

 private:
  std::shared_ptr<BatchedConn> c_;
};

}  // namespace

BatchedConn::BatchedConn(std::unique_ptr<base::Conn> inner) : inner_(std::move(inner)) {
  pending_.reserve(kMaxPending);
}

Result<std::size_t> BatchedConn::read(const Context& ctx, std::span<uint8_t> buf) {
  FlushBatches();
  return inner_->read(ctx, buf);
}

Status BatchedConn::write(const Context& ctx, std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  // Example: with 60 KiB pending, a 8 KiB write first flushes the 60 KiB and then buffers the 8
  // KiB. A write larger than kMaxPending is not buffered and goes out directly after the pending
  // bytes.
  if (tl_batch.active && data.size() <= kMaxPending) {
    if (pending_.size() + data.size() > kMaxPending) {
      if (auto st = flush_locked(); !st) return st;
    }
    pending_.insert(pending_.end(), data.begin(), data.end());
    // The lock is released before add, because add may flush other connections and so take their
    // mutexes.
    lock.unlock();
    tl_batch.add(shared_from_this());
    return base::ok();
  }
  if (auto st = flush_locked(); !st) return st;
  return inner_->write(ctx, data);
}

Status BatchedConn::close_write() {
  (void)Flush();
  return inner_->close_write();
}

Status BatchedConn::Flush() {
  std::lock_guard lock(mu_);
  return flush_locked();
}

Status BatchedConn::flush_locked() {
  if (pending_.empty()) return base::ok();
  // pending_ is cleared whether or not the write succeeded.
  auto st = inner_->write(pending_);
  pending_.clear();  // keeps its capacity
  return st;
}

Batch::Batch() { tl_batch.active = true; }
Batch::~Batch() { tl_batch.active = false; }

void FlushBatches() { tl_batch.flush(); }

std::unique_ptr<base::Conn> Handle(std::shared_ptr<BatchedConn> conn) {
  return std::make_unique<HandleConn>(std::move(conn));
}

}  // namespace zenmar::lab
