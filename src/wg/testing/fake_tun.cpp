/*
 * Implements FakeTun with one mutex and one condition variable shared by every waiter. inject and
 * fail_reads wake a blocked Read. Read and Write wake wait_drained and wait_written. After Close,
 * reads and writes fail with the closed error. Each state change notifies all waiters, because
 * reader and test waits share the one condition variable.
 */
#include "wg/testing/fake_tun.h"

#include <cstring>

#include "base/errc.h"

namespace zenmar::wg::testing {

void FakeTun::inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

bool FakeTun::wait_drained(std::size_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return inbound_.size() <= limit || closed_; });
}

bool FakeTun::wait_written(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return written_total_ >= n; });
}

std::vector<std::vector<uint8_t>> FakeTun::take_written() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

std::size_t FakeTun::written_count() {
  std::lock_guard lock(mu_);
  return written_total_;
}

void FakeTun::fail_reads(Error err) {
  {
    std::lock_guard lock(mu_);
    read_error_ = std::move(err);
  }
  cv_.notify_all();
}

Result<std::size_t> FakeTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                  std::size_t offset) {
  std::unique_lock lock(mu_);
  // Close is checked before any queued packet, so once closed, Read returns the closed error even
  // while packets remain.
  cv_.wait(lock, [&] { return !inbound_.empty() || closed_ || read_error_; });
  if (closed_) return base::fail(base::ErrNetClosed());
  if (read_error_) return base::fail(*read_error_);
  std::size_t n = 0;
  while (n < bufs.size() && !inbound_.empty()) {
    auto& p = inbound_.front();
    // A packet that does not fit after offset fails the whole call with EMSGSIZE and stays at the
    // front of the queue.
    if (offset + p.size() > bufs[n].size()) return base::fail(Error::from_errno(EMSGSIZE, "fake tun read"));
    std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    sizes[n] = p.size();
    inbound_.pop_front();
    ++n;
  }
  lock.unlock();
  // The queue has shrunk, so a test blocked in wait_drained may now be satisfied.
  cv_.notify_all();
  return n;
}

Result<std::size_t> FakeTun::Write(std::span<const std::span<uint8_t>> bufs, std::size_t offset) {
  // The memset below writes kWriteHeadroom bytes just before offset, so a smaller offset would
  // write before the buffer.
  if (offset < tun::kWriteHeadroom) return base::fail(Error::from_errno(EINVAL, "fake tun write: headroom"));
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::ErrNetClosed());
    for (auto b : bufs) {
      // The headroom is the device's: scribble on it as a real TUN may.
      std::memset(b.data() + offset - tun::kWriteHeadroom, 0xee, tun::kWriteHeadroom);
      // Only the bytes from offset to the end of each span are recorded as the packet.
      written_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    }
    written_total_ += bufs.size();
  }
  cv_.notify_all();
  return bufs.size();
}

Status FakeTun::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ok();
    closed_ = true;
  }
  // The events channel is closed outside mu_, and only by the first Close, because a second call
  // returns early.
  events_.close();
  cv_.notify_all();
  return base::ok();
}

}  // namespace zenmar::wg::testing
