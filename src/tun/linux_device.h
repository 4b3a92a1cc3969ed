// The Linux TUN device: /dev/net/tun with the kernel's segmentation
// offloads when it has them.
//
// Offload path (IFF_VNET_HDR, TUNSETOFFLOAD CSUM|TSO4|TSO6|TSO_ECN, plus
// USO4|USO6 when the kernel accepts them): every frame carries a virtio-net
// header. Read takes one frame (up to 64 KiB) into the device's own buffer
// and splits a super-packet into MTU-sized packets in the caller's buffers;
// a frame with more segments than buffers is finished by the next Read.
// Write merges consecutive packets of a TCP (and, with USO, UDP) flow into
// one super-packet written with writev straight from the callers' buffers.
//
// Plain path (kernels without the offloads, or Options::offloads false):
// packets are read and written one by one, with no header.
//
// Both paths read without blocking until the kernel has nothing more or the
// batch is full, so one Read returns everything that was queued.
//
// Read needs buffers of at least offset + MTU bytes; Write needs offset >=
// kWriteHeadroom on the offload path.
//
// Memory: one 64 KiB frame buffer and a few small vectors per device,
// nothing allocated per packet.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "tun/device.h"
#include "tun/offload.h"
#include "tun/tun.h"

namespace zenmar::tun {

class LinuxDevice final : public Device {
 public:
  // 128 packets per call: one 64 KiB super-packet alone splits into up to
  // 53 packets at MTU 1280.
  static constexpr std::size_t kBatchSize = 128;

  static Result<std::unique_ptr<LinuxDevice>> Create(std::string_view name, const Options& options);
  ~LinuxDevice() override;

  int File() const override { return fd_; }
  Result<std::size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override;
  Result<std::size_t> Write(std::span<const std::span<uint8_t>> bufs, std::size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  base::Chan<Event>& Events() override { return events_; }
  Status Close() override;
  std::size_t BatchSize() const override { return kBatchSize; }

  // Which offloads the kernel granted: TSO (and checksum) with the virtio
  // header; UDP segmentation on top.
  bool tcp_offload() const { return vnet_; }
  bool udp_offload() const { return uso_; }

  // Counters of the offload path, for tests and benchmarks.
  struct Stats {
    uint64_t frames_read = 0;     // frames the kernel handed over
    uint64_t gso_frames_read = 0;  // of which super-packets
    uint64_t packets_read = 0;    // packets given to callers
    uint64_t frames_written = 0;  // writes to the kernel
    uint64_t gso_frames_written = 0;
    uint64_t packets_written = 0;
  };
  Stats stats() const;

 private:
  LinuxDevice() = default;
  Status wait(short events);
  Result<std::size_t> read_plain(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset);
  Result<std::size_t> read_frames(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                  std::size_t offset);
  Status write_iov(const iovec* iov, std::size_t count);
  void watch_link();

  int fd_ = -1;       // /dev/net/tun
  int ctl_fd_ = -1;   // datagram socket for the interface ioctls
  int nl_fd_ = -1;    // route netlink, subscribed to link changes
  int wake_fd_ = -1;  // eventfd: readable once Close began
  int index_ = 0;
  bool vnet_ = false;
  bool uso_ = false;

  // With the virtio header, each Read first takes every frame the kernel
  // has waiting (up to kReadBacklog, about 1 MiB) and hands out the small
  // single packets among them (pings, acknowledgements, keystrokes: at most
  // kSmallPacket bytes) before the segments of the others, which go in
  // arrival order. Under a bulk stream the device queue holds a megabyte
  // or more; a small packet thus waits for the batch in progress, not for
  // all of it. The frames' buffers are allocated when first used.
  static constexpr std::size_t kReadBacklog = 16;
  struct HeldFrame {
    std::vector<uint8_t> buf;  // virtio header + frame
    std::size_t len = 0;       // frame bytes after the header
    Frame info;
    std::size_t next = 0;  // next segment to hand out
    bool done() const { return next >= info.segments; }
  };
  Status fill_backlog();

  std::mutex read_mu_;
  std::array<HeldFrame, kReadBacklog> held_;
  std::size_t head_ = 0, count_ = 0;  // ring of frames in arrival order

  std::mutex write_mu_;
  WritePlanner planner_;
  std::vector<std::span<uint8_t>> packets_;
  std::vector<iovec> iov_;

  base::Chan<Event> events_{16};
  Context events_ctx_ = Context::background().child();
  base::Task watcher_;

  std::atomic<uint64_t> frames_read_{0}, gso_frames_read_{0}, packets_read_{0};
  std::atomic<uint64_t> frames_written_{0}, gso_frames_written_{0}, packets_written_{0};

  std::mutex ctl_mu_;  // Name and MTU against Close
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
};

}  // namespace zenmar::tun
