// The packet device under the userspace WireGuard device: what a TUN
// interface offers to it (and what an in-memory twin offers in tests).
//
// Packets travel in caller-owned buffers. A packet occupies the bytes
// [offset, offset + size) of its buffer; the bytes before `offset` are
// headroom the device may use (a virtio-net header on Linux, the transport
// header for the WireGuard device that encrypts in place).
//
// Thread safety: one reader and one writer may run at once; Close may be
// called from any thread and ends a blocked Read with base::ErrNetClosed().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace zenmar::tun {

// Headroom Write needs in front of every packet (the size of the Linux
// virtio-net header); the WireGuard transport header (16 bytes) is larger.
inline constexpr std::size_t kWriteHeadroom = 10;

// Packets up to this size (pings, acknowledgements, keystrokes) count as
// small: a device may hand them out ahead of larger packets read before
// them, and a reader sends them ahead of the bulk of its batch.
inline constexpr std::size_t kSmallPacket = 256;

enum class Event : uint8_t { Up = 1, Down = 2, MTUUpdate = 4 };

class Device {
 public:
  virtual ~Device() = default;

  // The file descriptor, for callers that poll or set options; -1 when none.
  virtual int File() const = 0;

  // Reads one or more packets: packet i lands at bufs[i][offset...] and its
  // length in sizes[i]. Returns how many were filled (at least 1, at most
  // bufs.size() == sizes.size()). A segmentation-offloaded super-packet is
  // returned split into packets of at most MTU bytes, each with correct
  // checksums; when bufs are too few for all its segments, the next Read
  // returns the rest. Each buffer needs at least offset + MTU bytes; a
  // packet that does not fit is dropped and, when it is the first, fails
  // the call with EMSGSIZE as the error's identity.
  virtual Result<std::size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) = 0;

  // Writes packets bufs[i][offset, end of bufs[i]). offset must be at least
  // kWriteHeadroom; the device may overwrite the headroom and may merge
  // packets of one TCP or UDP flow into fewer writes (the kernel splits
  // them again), patching the first packet's IP and transport headers in
  // place. Returns the number of packets taken; when some could not be
  // written, the others still are and the error names the first failed
  // packet's index.
  virtual Result<std::size_t> Write(std::span<const std::span<uint8_t>> bufs, std::size_t offset) = 0;

  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Up/Down/MTUUpdate changes of the interface; closed by Close.
  virtual base::Chan<Event>& Events() = 0;
  // Idempotent.
  virtual Status Close() = 0;
  // How many buffers Read can fill in one call (and Write is best fed with).
  virtual std::size_t BatchSize() const = 0;
};

}  // namespace zenmar::tun
