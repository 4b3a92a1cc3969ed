// An in-memory tun::Device for tests: packets pushed with inject() are what
// Read returns (as if the kernel routed them into the interface); packets
// the device writes are collected for take_written().
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "tun/device.h"

namespace zenmar::wg::testing {

class FakeTun final : public tun::Device {
 public:
  explicit FakeTun(int mtu = 1420, std::size_t batch = 128) : mtu_(mtu), batch_(batch), events_(16) {}
  ~FakeTun() override { Close(); }

  void inject(std::vector<uint8_t> packet);
  // Waits until at most `limit` injected packets are still unread.
  bool wait_drained(std::size_t limit, std::chrono::milliseconds timeout);
  // Waits until at least n packets were written in total.
  bool wait_written(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<std::vector<uint8_t>> take_written();
  std::size_t written_count();
  // The next Read fails with this error (a vanished interface).
  void fail_reads(Error err);
  void emit(tun::Event ev) { (void)events_.try_send(ev); }

  int File() const override { return -1; }
  Result<std::size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override;
  Result<std::size_t> Write(std::span<const std::span<uint8_t>> bufs, std::size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("fake0"); }
  base::Chan<tun::Event>& Events() override { return events_; }
  Status Close() override;
  std::size_t BatchSize() const override { return batch_; }

 private:
  int mtu_;
  std::size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<std::vector<uint8_t>> written_;
  std::size_t written_total_ = 0;
  std::optional<Error> read_error_;
  bool closed_ = false;
  base::Chan<tun::Event> events_;
};

}  // namespace zenmar::wg::testing
