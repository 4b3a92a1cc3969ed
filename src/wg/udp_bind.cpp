/*
 * Opens one UDP socket per address family, both on the same port, and moves datagrams through them
 * in batches with recvmmsg and sendmmsg. Open returns one receive function per socket; each wraps
 * a Receiver that shares the Sockets object with the UdpBind and, when UDP_GRO is on, splits
 * coalesced buffers back into datagrams. Send groups runs of equal-sized datagrams into
 * UDP_SEGMENT messages and falls back to one datagram per message after an EIO. Close marks the
 * Sockets closed and shuts them down so blocked receives return; the descriptors are closed only
 * when the last holder drops the Sockets.
 */
#include "wg/udp_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/errc.h"
#include "base/format.h"
#include "netip/addr_port.h"

#ifndef SOL_UDP
// Fallbacks for headers that lack these names; setsockopt and the control messages pass the
// numbers to the kernel unchanged.
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zenmar::wg {
namespace {

// 7 MiB: room for a few milliseconds of a multi-gigabit stream, so bursts
// are not dropped while the device's threads are busy.
constexpr int kSocketBuffer = 7 << 20;
// The kernel takes at most 64 segments per UDP_SEGMENT send, and the whole
// super-datagram must fit an IP packet's 16-bit length with its headers.
constexpr std::size_t kMaxSegments = 64;
// For example, 45 segments of 1440 bytes make 64800 bytes and fit; a 46th would pass this limit
// and starts a new message.
constexpr std::size_t kMaxGsoBytes = 65000;
// A coalesced (UDP_GRO) receive is at most one IP packet's worth.
constexpr std::size_t kGroBufferSize = 65535;
// Coalesced buffers per recvmmsg: 8 x 64 KiB holds up to ~350 datagrams of
// a 1420-byte MTU tunnel, more than a batch, in 512 KiB.
constexpr std::size_t kGroSlots = 8;

class UdpEndpoint final : public Endpoint {
 public:
  void ClearSrc() override {}
  const std::string& DstToString() const override { return text_; }
  std::span<const uint8_t> DstToBytes() const override { return {bytes_.data(), nbytes_}; }
  netip::Addr DstIP() const override {
    return netip::AddrPort::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr_), len_).addr();
  }

  int family() const { return addr_.ss_family; }
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t sockaddr_len() const { return len_; }

  // Takes a datagram's source; the text is rebuilt only when it changed
  // (the string keeps its capacity, so reuse does not allocate).
  void set(const sockaddr_storage& sa, socklen_t len) {
    // same() compares the family, port and address, plus the scope for IPv6, so a repeat from the
    // same source costs only this comparison.
    if (len == len_ && same(sa)) return;
    // Clears the whole storage so a shorter address leaves no bytes from a longer one; len must
    // not exceed sizeof addr_.
    std::memset(&addr_, 0, sizeof addr_);
    std::memcpy(&addr_, &sa, len);
    len_ = len;
    char host[INET6_ADDRSTRLEN] = {};
    // Room for the address text, IPv6 brackets, the colon and a port of up to five digits.
    char buf[INET6_ADDRSTRLEN + 16];
    uint16_t port = 0;
    if (sa.ss_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&addr_);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
      std::snprintf(buf, sizeof buf, "%s:%u", host, port);
      std::memcpy(bytes_.data(), &in->sin_addr, 4);
      nbytes_ = 4;
    } else {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr_);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
      std::snprintf(buf, sizeof buf, "[%s]:%u", host, port);
      std::memcpy(bytes_.data(), &in6->sin6_addr, 16);
      nbytes_ = 16;
    }
    // The port goes after the address, high byte first; bytes_ holds 18 for the IPv6 case (16 +
    // 2).
    bytes_[nbytes_] = static_cast<uint8_t>(port >> 8);
    bytes_[nbytes_ + 1] = static_cast<uint8_t>(port);
    nbytes_ += 2;
    text_.assign(buf);
  }

 private:
  // The IPv6 flow label is not compared, so two sources that differ only in it count as the same.
  bool same(const sockaddr_storage& sa) const {
    if (sa.ss_family != addr_.ss_family) return false;
    if (sa.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
      auto* b = reinterpret_cast<const sockaddr_in*>(&addr_);
      return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&addr_);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }

  sockaddr_storage addr_{};
  socklen_t len_ = 0;
  std::string text_;
  std::array<uint8_t, 18> bytes_{};
  std::size_t nbytes_ = 0;
};

// Reuses the caller's endpoint object when nobody else holds it.
UdpEndpoint& endpoint_slot(EndpointPtr& slot) {
  if (slot && slot.use_count() == 1) {
    if (auto* e = dynamic_cast<UdpEndpoint*>(slot.get())) return *e;
  }
  auto e = std::make_shared<UdpEndpoint>();
  UdpEndpoint& ref = *e;
  slot = std::move(e);
  return ref;
}

// The FORCE option can exceed the system maximum but needs privilege. When it fails, the plain
// option is tried, and the kernel may cap that size. A failure of both is ignored, leaving the
// default buffer.
void set_buffer(int fd, int force_opt, int opt) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) == 0) return;
  setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
}

struct Opened {
  int fd = -1;
  uint16_t port = 0;
  bool gro = false;
};

// Binds the wildcard address, because ss stays zeroed apart from family and port. getsockname then
// reads back the port the kernel chose when port is 0. GRO is best effort: gro is false when the
// option is refused.
Result<Opened> open_socket(int family, uint16_t port, bool want_gro, uint32_t mark) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  // errno is saved before close, which could change it.
  auto bad = [fd](const char* what) {
    int e = errno;
    ::close(fd);
    return base::fail(Error::from_errno(e, what));
  };
  int one = 1;
  // Without V6ONLY the IPv6 socket would also claim the IPv4 port, and binding both sockets to one
  // port would fail.
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return bad("IPV6_V6ONLY");
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // A mark of 0 means no mark is set.
  if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return bad("SO_MARK");
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return bad("bind");
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return bad("getsockname");
  Opened o;
  o.fd = fd;
  o.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  o.gro = want_gro && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  return o;
}

}  // namespace

// Shared by the UdpBind and every Receiver. The descriptors are closed only in the destructor,
// after the last holder is gone, so a receive in progress never sees its descriptor number closed
// and reused. The closed flag lets receivers and Send notice Close.
struct UdpBind::Sockets {
  int fd4 = -1;
  int fd6 = -1;
  bool gro4 = false;
  bool gro6 = false;
  std::atomic<bool> closed{false};

  ~Sockets() {
    if (fd4 >= 0) ::close(fd4);
    if (fd6 >= 0) ::close(fd6);
  }
  // shutdown, unlike close, keeps the descriptor valid for receivers that still hold it.
  void shutdown() {
    closed.store(true);
    // Wakes a thread blocked in recvmmsg on the socket (it returns at once).
    if (fd4 >= 0) ::shutdown(fd4, SHUT_RDWR);
    if (fd6 >= 0) ::shutdown(fd6, SHUT_RDWR);
  }
};

namespace {

// One receive loop's scratch: message headers and, with UDP_GRO, the
// coalesced buffers and how far their splitting has got.
class Receiver {
 public:
  Receiver(std::shared_ptr<UdpBind::Sockets> sockets, int fd, bool gro)
      : sockets_(std::move(sockets)), fd_(fd), gro_(gro) {
    // 8 × 65535 bytes, allocated only when GRO is on.
    if (gro_) gro_buffers_.reset(new uint8_t[kGroSlots * kGroBufferSize]);
  }

  Result<std::size_t> operator()(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::span<EndpointPtr> eps) {
    if (sockets_->closed.load()) return base::fail(base::ErrNetClosed());
    // Capped at kBatchSize because msgs_, iov_ and names_ have that many entries.
    std::size_t want = std::min({bufs.size(), sizes.size(), eps.size(), UdpBind::kBatchSize});
    if (want == 0) return std::size_t{0};
    return gro_ ? receive_gro(bufs, sizes, eps, want) : receive_plain(bufs, sizes, eps, want);
  }

 private:
  Result<std::size_t> receive_plain(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::span<EndpointPtr> eps, std::size_t want) {
    for (std::size_t i = 0; i < want; ++i) {
      iov_[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs_[i].msg_hdr = msghdr{};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks until the first datagram arrives, then takes only what is already
    // queued.
    int n = recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
    // shutdown wakes the call, so closed is checked first and whatever recvmmsg returned is
    // reported as closed.
    if (sockets_->closed.load()) return base::fail(base::ErrNetClosed());
    if (n < 0) return base::fail(Error::from_errno(errno, "recvmmsg"));
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs_[i].msg_hdr;
      sizes[i] = msgs_[i].msg_len;
      // An empty or truncated datagram is still counted in n, with size 0 and no endpoint, so the
      // caller must skip such entries.
      if (sizes[i] == 0 || (h.msg_flags & MSG_TRUNC)) {
        sizes[i] = 0;
        eps[i].reset();
        continue;
      }
      // The kernel has rewritten msg_namelen to the length of this source.
      endpoint_slot(eps[i]).set(names_[i], h.msg_namelen);
    }
    return static_cast<std::size_t>(n);
  }

  // Datagrams land in internal buffers and are copied out. A new recvmmsg runs only when the
  // previous batch is fully split; each call hands out at most want datagrams and resumes from
  // next_msg_ and next_offset_.
  Result<std::size_t> receive_gro(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                  std::span<EndpointPtr> eps, std::size_t want) {
    if (next_msg_ >= received_) {
      for (std::size_t i = 0; i < kGroSlots; ++i) {
        iov_[i] = iovec{gro_buffers_.get() + i * kGroBufferSize, kGroBufferSize};
        msgs_[i].msg_hdr = msghdr{};
        msgs_[i].msg_hdr.msg_name = &names_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_control = control_[i].data();
        msgs_[i].msg_hdr.msg_controllen = control_[i].size();
      }
      int n = recvmmsg(fd_, msgs_.data(), kGroSlots, MSG_WAITFORONE, nullptr);
      if (sockets_->closed.load()) return base::fail(base::ErrNetClosed());
      if (n < 0) return base::fail(Error::from_errno(errno, "recvmmsg"));
      received_ = static_cast<std::size_t>(n);
      next_msg_ = 0;
      next_offset_ = 0;
      for (std::size_t i = 0; i < received_; ++i) {
        // By default a buffer is one datagram; a UDP_GRO control message below replaces this with
        // the segment size.
        segment_[i] = msgs_[i].msg_len;
        msghdr& h = msgs_[i].msg_hdr;
        // A truncated buffer gets length 0, so the splitting loop skips it at once.
        if (h.msg_flags & MSG_TRUNC) msgs_[i].msg_len = 0;  // drop the whole buffer
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int gso = 0;
            std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
            // For example, a 3000-byte buffer with gso 1420 splits into 1420, 1420 and 160 bytes.
            if (gso > 0) segment_[i] = static_cast<std::size_t>(gso);
          }
        }
      }
    }
    std::size_t out = 0;
    while (out < want && next_msg_ < received_) {
      std::size_t total = msgs_[next_msg_].msg_len;
      if (next_offset_ >= total) {
        ++next_msg_;
        next_offset_ = 0;
        continue;
      }
      // The last segment of a buffer may be shorter than the others.
      std::size_t len = std::min(segment_[next_msg_], total - next_offset_);
      const uint8_t* src = gro_buffers_.get() + next_msg_ * kGroBufferSize + next_offset_;
      next_offset_ += len;
      // The offset has already advanced, so an oversized segment is dropped rather than retried.
      if (len > bufs[out].size()) continue;  // larger than any datagram we take
      std::memcpy(bufs[out].data(), src, len);
      sizes[out] = len;
      // Every segment of one coalesced buffer shares that buffer's source.
      endpoint_slot(eps[out]).set(names_[next_msg_], msgs_[next_msg_].msg_hdr.msg_namelen);
      ++out;
    }
    // Can be 0 when every segment in the batch was dropped.
    return out;
  }

  std::shared_ptr<UdpBind::Sockets> sockets_;
  int fd_;
  bool gro_;
  // Each Receiver's scratch is unlocked state, so one receive function should be called from one
  // thread at a time. The GRO path uses only the first kGroSlots entries.
  std::array<mmsghdr, UdpBind::kBatchSize> msgs_{};
  std::array<iovec, UdpBind::kBatchSize> iov_{};
  std::array<sockaddr_storage, UdpBind::kBatchSize> names_{};
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kGroSlots> control_{};
  std::unique_ptr<uint8_t[]> gro_buffers_;
  std::array<std::size_t, kGroSlots> segment_{};
  std::size_t received_ = 0;
  std::size_t next_msg_ = 0;
  std::size_t next_offset_ = 0;
};

}  // namespace

UdpBind::UdpBind() : UdpBind(Options{}) {}
// GSO starts as the options say and can be turned off for good by Send after an EIO.
UdpBind::UdpBind(Options options) : options_(options), gso_(options.gso) {}
UdpBind::~UdpBind() { Close(); }

// Returns a copy, so the caller keeps the sockets alive through a concurrent Close.
std::shared_ptr<UdpBind::Sockets> UdpBind::sockets() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

bool UdpBind::gro_enabled() const {
  auto s = sockets();
  return s && (s->gro4 || s->gro6);
}

Result<OpenResult> UdpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  // A second Open fails until Close has run.
  if (sockets_) return base::fail(Error("bind already open"));
  auto s = std::make_shared<Sockets>();
  // With port 0 the IPv4 socket picks the port; the IPv6 one must get the
  // same, which another program may hold: try a few ports.
  for (int attempt = 0;; ++attempt) {
    auto v4 = open_socket(AF_INET, port, options_.gro, mark_);
    // An IPv4 failure is tolerated only when the family is unsupported.
    if (!v4 && !base::is(v4.error(), std::errc::address_family_not_supported)) return base::fail(v4.error());
    uint16_t chosen = v4 ? v4->port : port;
    auto v6 = open_socket(AF_INET6, chosen, options_.gro, mark_);
    // Retries only a kernel-chosen port, and at most 16 times; a fixed port that is in use fails.
    if (!v6 && v4 && port == 0 && attempt < 16 && base::is(v6.error(), std::errc::address_in_use)) {
      ::close(v4->fd);
      continue;
    }
    if (!v6 && !base::is(v6.error(), std::errc::address_family_not_supported)) {
      if (v4) ::close(v4->fd);
      return base::fail(v6.error());
    }
    // Neither family is available: the IPv4 error is returned.
    if (!v4 && !v6) return base::fail(v4.error());
    if (v4) {
      s->fd4 = v4->fd;
      s->gro4 = v4->gro;
    }
    if (v6) {
      s->fd6 = v6->fd;
      s->gro6 = v6->gro;
    }
    port = v4 ? v4->port : v6->port;
    break;
  }
  OpenResult r;
  r.port = port;
  if (s->fd4 >= 0) {
    // Each receive function owns its own Receiver, and each Receiver holds the Sockets alive.
    auto recv = std::make_shared<Receiver>(s, s->fd4, s->gro4);
    r.receive.push_back([recv](auto bufs, auto sizes, auto eps) { return (*recv)(bufs, sizes, eps); });
  }
  if (s->fd6 >= 0) {
    auto recv = std::make_shared<Receiver>(s, s->fd6, s->gro6);
    r.receive.push_back([recv](auto bufs, auto sizes, auto eps) { return (*recv)(bufs, sizes, eps); });
  }
  sockets_ = std::move(s);
  return r;
}

// Swaps the sockets out under the lock, so a second Close finds nothing, and Open may run again.
// The shutdown happens outside the lock.
Status UdpBind::Close() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lock(mu_);
    s.swap(sockets_);
  }
  if (s) s->shutdown();
  return base::ok();
}

// The mark is stored for later Opens and applied to the open sockets. The first failure returns at
// once, leaving any later socket unmarked.
Status UdpBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (!sockets_) return base::ok();
  for (int fd : {sockets_->fd4, sockets_->fd6}) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return base::fail(Error::from_errno(errno, "SO_MARK"));
  }
  return base::ok();
}

// Datagrams are taken in order from next. Each pass builds up to kBatchSize messages, sends them,
// and advances next by the datagrams each message carried, whether it was sent or failed.
Status UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) {
  auto* dst = dynamic_cast<UdpEndpoint*>(&ep);
  if (!dst) return base::fail(Error("endpoint of another binding"));
  auto s = sockets();
  if (!s || s->closed.load()) return base::fail(base::ErrNetClosed());
  // The endpoint's family picks the socket; a missing socket gives EAFNOSUPPORT.
  int fd = dst->family() == AF_INET ? s->fd4 : s->fd6;
  if (fd < 0) return base::fail(Error::from_errno(EAFNOSUPPORT, "send"));

  std::array<mmsghdr, kBatchSize> msgs;
  std::array<iovec, kBatchSize> iov;
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kBatchSize> control;
  std::optional<Error> first_error;
  std::size_t next = 0;
  bool retried = false;
  while (next < bufs.size()) {
    // Messages for the datagrams from `next` on: runs of equal sizes (the
    // last may be shorter) become one segmented send.
    bool gso = gso_.load(std::memory_order_relaxed);
    std::size_t nmsg = 0, used_iov = 0, i = next;
    while (i < bufs.size() && nmsg < kBatchSize && used_iov < kBatchSize) {
      std::size_t seg = bufs[i].size();
      std::size_t count = 0, total = 0;
      mmsghdr& m = msgs[nmsg];
      m = mmsghdr{};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(dst->sockaddr_ptr());
      m.msg_hdr.msg_namelen = dst->sockaddr_len();
      m.msg_hdr.msg_iov = &iov[used_iov];
      do {
        iov[used_iov + count] = iovec{const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
        total += bufs[i].size();
        ++count;
        ++i;
        // Without GSO, or for an empty datagram, each message carries exactly one datagram.
        if (!gso || seg == 0) break;
        if (i >= bufs.size() || count >= kMaxSegments || used_iov + count >= kBatchSize) break;
        // A larger datagram, or one that would pass the byte limit, starts the next message.
        if (bufs[i].size() > seg || total + bufs[i].size() > kMaxGsoBytes) break;
        // For example, sizes 1400, 1400, 1400, 900, 1400 give one message of four segments
        // (segment size 1400) and one message of a single datagram.
        if (bufs[i].size() < seg) {  // a shorter datagram ends the run
          iov[used_iov + count] = iovec{const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
          ++count;
          ++i;
          break;
        }
      } while (true);
      m.msg_hdr.msg_iovlen = count;
      // The kernel cuts the concatenated iovecs into datagrams of seg bytes, with the last one
      // shorter.
      if (count > 1) {
        m.msg_hdr.msg_control = control[nmsg].data();
        m.msg_hdr.msg_controllen = control[nmsg].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      used_iov += count;
      ++nmsg;
    }
    // Send them; a failed message is skipped (its datagrams are lost, as on
    // any network), the rest still go.
    std::size_t done = 0;
    while (done < nmsg) {
      // sendmmsg may send fewer messages than asked, so the loop resumes at the first unsent one.
      int n = sendmmsg(fd, &msgs[done], static_cast<unsigned>(nmsg - done), 0);
      if (n > 0) {
        // Each iovec is one datagram, so next advances by iovecs.
        for (int k = 0; k < n; ++k) next += msgs[done + k].msg_hdr.msg_iovlen;
        done += static_cast<std::size_t>(n);
        continue;
      }
      int e = errno;
      if (n < 0 && e == EINTR) continue;
      // Only the first EIO on a segmented message in a call triggers the fallback. Its datagrams
      // are not skipped: the break leaves next before them so they are rebuilt.
      if (n < 0 && e == EIO && msgs[done].msg_hdr.msg_iovlen > 1 && !retried) {
        // The kernel or the route cannot segment: go on without GSO.
        gso_.store(false, std::memory_order_relaxed);
        retried = true;
        break;
      }
      // Only the first error is kept; a return of 0 counts as EIO.
      if (!first_error) first_error = Error::from_errno(n < 0 ? e : EIO, "sendmmsg");
      next += msgs[done].msg_hdr.msg_iovlen;
      ++done;
    }
    if (done < nmsg && retried && !gso_.load()) continue;  // rebuild the rest without GSO
  }
  // The error is returned even when later messages were sent.
  if (first_error) return base::fail(*first_error);
  return base::ok();
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ap = netip::AddrPort::parse(text);
  if (!ap) return base::fail(ap.error());
  // The address passes through unmap() before conversion, and the family of the result decides
  // which socket Send uses.
  netip::AddrPort addr(ap->addr().unmap(), ap->port());
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(&ss);
  // to_sockaddr returning 0 means the address could not be converted.
  if (len == 0) return base::fail(errorf("invalid endpoint %q", text));
  auto e = std::make_shared<UdpEndpoint>();
  e->set(ss, len);
  return EndpointPtr(std::move(e));
}

}  // namespace zenmar::wg
