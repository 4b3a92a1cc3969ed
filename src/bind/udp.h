// The binding's UDP socket layer: listening on one port for IPv4 and IPv6,
// offload detection, batch receive with the splitting of coalesced
// (UDP_GRO) messages, and batch send with segmentation (UDP_SEGMENT).
//
// Thread safety: a Socket's descriptor is shared; one MsgBatch per caller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netip/addr_port.h"

namespace zenmar::bind {

// Largest coalesced payload: 65535 minus the IP and UDP headers.
inline constexpr std::size_t kMaxPayload4 = 65507;
inline constexpr std::size_t kMaxPayload6 = 65527;
// The kernel takes at most 64 segments per UDP_SEGMENT send.
inline constexpr std::size_t kMaxSegments = 64;
// 7 MiB of socket buffer: a few milliseconds of a multi-gigabit stream.
inline constexpr int kSocketBuffer = 7 << 20;
inline constexpr std::size_t kBatch = 128;
// Room for one packet-information record (IPv6's, the larger) and one
// segmentation record (the kernel writes UDP_GRO's as an int): 32 + 16 =
// 48 bytes on 32-bit targets, 40 + 24 = 64 on 64-bit ones. A fixed 48 is
// too small on 64-bit: a coalesced receive, which carries both records,
// would come back truncated (MSG_CTRUNC).
inline constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
// Port 0 asked: the IPv6 socket must get the port the IPv4 one got; when
// another program holds it there, start over (1 + 100 retries).
inline constexpr int kListenAttempts = 101;

// An open UDP socket; closes its descriptor when the last holder lets go,
// or at close().
//
// A system call on the descriptor runs under a Use: close() wakes the
// calls in progress (shutdown), waits until they have left, and only then
// closes, so that no call ever reaches a descriptor number the system has
// already handed to someone else. Once close() has begun, use() is empty.
class Socket {
 public:
  explicit Socket(int fd, int family) : fd_(fd), family_(family) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  class Use {
   public:
    Use() = default;
    explicit Use(const Socket* s) : s_(s) {}
    Use(Use&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (s_) s_->release();
    }
    explicit operator bool() const { return s_ != nullptr; }
    int fd() const { return s_->fd_; }

   private:
    const Socket* s_ = nullptr;
  };
  Use use() const;

  // The descriptor, for logs and tests; system calls go through use().
  int fd() const { return fd_; }
  int family() const { return family_; }
  // The bound address; empty once closing.
  netip::AddrPort LocalAddr() const;
  // Wakes a thread blocked in a receive on it.
  void shutdown();
  // Idempotent; a second call returns at once without error.
  Status close();

 private:
  void release() const;

  const int fd_;
  const int family_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int users_ = 0;
  bool closing_ = false;
};
using SocketPtr = std::shared_ptr<Socket>;

struct Listened {
  SocketPtr udp4, udp6;  // either may be absent
};
// Listens on both families at `port` (0: the system picks), following the
// retry rules above.
Result<Listened> Listen(uint16_t port);
// One socket prepared (buffers, packet information, coalescing) and bound.
Result<SocketPtr> ListenOne(int family, uint16_t port);

// A second socket on a listening socket's port that receives the datagrams
// of at most kSmallDatagram bytes (keepalives, handshakes, acknowledgements,
// pings, probes, interactive traffic): a socket-port group whose kernel
// filter picks the socket by datagram length. Under a bulk stream the main
// socket holds a queue of megabytes, and a small datagram behind it would
// wait for all of it; in the express socket it waits for nothing. It only
// receives (no coalescing) and is never sent from. Fails, leaving `main`
// as it was for receiving, where the system has no socket-port groups.
inline constexpr std::size_t kSmallDatagram = 256;
Result<SocketPtr> ListenExpress(const Socket& main);

struct Offload {
  bool tx = false, rx = false;
};
Offload DetectOffload(const Socket& s);

// One batch of messages with their addresses and control areas; reused.
struct MsgBatch {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};
  std::array<std::array<uint8_t, kControlSize>, kBatch> control{};
};

// A coalesced receive is at most one IP packet's worth.
inline constexpr std::size_t kGroBufferSize = 65535;
// Two coalesced messages of at most kMaxSegments datagrams fill a batch.
inline constexpr std::size_t kGroMessages = kBatch / kMaxSegments;

// Receives one batch. With receive coalescing, gro_scratch (room for
// kGroMessages x kGroBufferSize bytes) takes the coalesced messages, which
// are then split into bufs; without it, gro_scratch is empty and datagrams
// land in bufs directly. Fills sizes and sources (size 0: drop).
Result<std::size_t> ReceiveBatch(const Socket& s, MsgBatch& b, std::span<uint8_t> gro_scratch,
                                 std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::span<netip::AddrPort> sources);
// Coalesced receive with a backlog: each call first takes out of the
// socket every coalesced message that is waiting (up to kBacklogMessages,
// about 1 MiB), so the queue sits here rather than in the socket, and then
// hands out the small datagrams of the whole backlog (keepalives,
// handshakes, acknowledgements, pings: at most kSmallDatagram bytes) before
// the large ones, which go in arrival order. Under a bulk stream a small
// datagram thus waits for at most the batch in progress, not for the
// megabyte of bulk data in front of it. Blocks only while the backlog is
// empty. The datagrams are not copied: bufs[i] is pointed at the datagram
// inside the backlog's memory (a datagram larger than the caller's
// bufs[i] is dropped, as a copy would), where it may be changed in place
// and stays until the next call. One per receive loop (not thread-safe).
inline constexpr std::size_t kBacklogMessages = 16;
class GroBacklog {
 public:
  GroBacklog();
  Result<std::size_t> Receive(const Socket& s, std::span<std::span<uint8_t>> bufs,
                              std::span<std::size_t> sizes, std::span<netip::AddrPort> sources);
  // Datagrams still held (tests).
  std::size_t held() const;

 private:
  struct Held {
    std::size_t off = 0, end = 0, seg = 0;  // [off, end) still to hand out
    netip::AddrPort from;
  };
  Status fill(const Socket& s, bool wait);
  std::unique_ptr<uint8_t[]> mem_;
  std::array<Held, kBacklogMessages> held_{};
  std::size_t head_ = 0, count_ = 0;  // ring of messages in arrival order
  std::array<mmsghdr, kBacklogMessages> msgs_{};
  std::array<iovec, kBacklogMessages> iov_{};
  std::array<sockaddr_storage, kBacklogMessages> names_{};
  std::array<std::array<uint8_t, kControlSize>, kBacklogMessages> control_{};
};

// The splitting alone: messages [0, count) of b as recvmmsg returned them,
// each cut at its UDP_GRO segment size into consecutive slots of bufs.
Result<std::size_t> SplitCoalesced(MsgBatch& b, std::size_t count, std::span<const std::span<uint8_t>> bufs,
                                   std::span<std::size_t> sizes, std::span<netip::AddrPort> sources);

// Coalesces datagrams into messages to dst; returns the message count. A
// datagram of at most kSmallDatagram bytes after larger ones starts a
// message of its own (see ListenExpress).
// `buf_room` is how many bytes each message's buffer may hold (the largest
// payload of the family).
std::size_t CoalesceMessages(MsgBatch& b, const sockaddr_storage& dst, socklen_t dstlen,
                             std::span<const std::span<const uint8_t>> bufs, std::size_t max_payload);
// One message per datagram.
std::size_t PlainMessages(MsgBatch& b, const sockaddr_storage& dst, socklen_t dstlen,
                          std::span<const std::span<const uint8_t>> bufs);
// Writes the messages with as many sendmmsg calls as needed; the first
// error ends it. `dst_text` is for the log.
Status SendMessages(const Socket& s, MsgBatch& b, std::size_t n, const std::string& dst_text);

netip::AddrPort FromSockaddr(const sockaddr_storage& ss, socklen_t len);

}  // namespace zenmar::bind
