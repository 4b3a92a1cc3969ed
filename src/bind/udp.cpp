/*
 * Opens and drives the binding's UDP sockets on Linux: an IPv4/IPv6 pair on one port, an express
 * socket that a reuseport filter feeds the small datagrams, and batched receive and send through
 * recvmmsg and sendmmsg with GRO and GSO. Socket guards its descriptor: each call takes a use, and
 * close wakes and waits for the uses in progress before closing the fd. Received data lands
 * directly in caller buffers, is copied apart from a scratch buffer by SplitCoalesced, or is
 * served from GroBacklog's ring with small datagrams first. Outgoing buffers are laid into a
 * MsgBatch by PlainMessages or CoalesceMessages and then sent by SendMessages.
 */
#include "bind/udp.h"

#include <linux/filter.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errc.h"
#include "base/format.h"
#include "logger/logger.h"

#ifndef SOL_UDP
// Fallbacks for C library headers that do not define these socket option numbers.
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zenmar::bind {

Socket::~Socket() { (void)close(); }

// A Use counts as a user until it is released. None is handed out once closing has begun, so an
// empty Use means the socket is closed.
Socket::Use Socket::use() const {
  std::lock_guard lock(mu_);
  if (closing_) return Use();
  ++users_;
  return Use(this);
}

// The last user to finish wakes close, which waits for users_ to reach zero.
void Socket::release() const {
  std::lock_guard lock(mu_);
  if (--users_ == 0) cv_.notify_all();
}

// Returns an empty AddrPort when the socket is closed or getsockname fails; ListenExpress reads
// its zero port as closed.
netip::AddrPort Socket::LocalAddr() const {
  auto u = use();
  if (!u) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(u.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss, len);
}

void Socket::shutdown() {
  if (auto u = use()) ::shutdown(u.fd(), SHUT_RDWR);
}

// Only the first call closes. Later calls, including the destructor's, return ok at once, so the
// fd is never closed twice.
Status Socket::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::ok();
    closing_ = true;
  }
  // No new calls start now; the ones in progress are woken (a receive
  // would otherwise wait for the next datagram) and waited for.
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return users_ == 0; });
  }
  if (::close(fd_) != 0) return base::fail(Error::from_errno(errno, "close"));
  return base::ok();
}

netip::AddrPort FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  return netip::AddrPort::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

namespace {

// The options every socket of the binding has: buffers, packet information,
// IPv6 only for the IPv6 one.
Status prepare(int fd, int family) {
  // Buffers first; the forcing options need CAP_NET_ADMIN, so failures
  // leave the sysctl-limited sizes.
  const int size = kSocketBuffer;
  for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    (void)setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  const int one = 1;
  if (family == AF_INET) {
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
      return base::fail(Error::from_errno(errno, "IP_PKTINFO"));
  } else if (family == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0)
      return base::fail(Error::from_errno(errno, "IPV6_RECVPKTINFO"));
    // Without V6ONLY the IPv6 socket would also claim IPv4 on its port and clash with the IPv4
    // socket bound to the same port.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return base::fail(Error::from_errno(errno, "IPV6_V6ONLY"));
  } else {
    return base::fail(errorf("unhandled network: %s: %w", std::to_string(family),
                             Error(std::make_error_code(std::errc::invalid_argument))));
  }
  return base::ok();
}

// Binds the family's wildcard address (the zeroed storage); port 0 lets the kernel pick. Any
// family other than AF_INET is bound as IPv6, since prepare has already rejected the rest.
Status bind_port(int fd, int family, uint16_t port) {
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::fail(Error::from_errno(errno, "bind"));
  return base::ok();
}

// A member of main's port group whose filter sends it the small datagrams.
Result<SocketPtr> join_express(int family, uint16_t port) {
  const int one = 1;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  // Owned from here on: every early return destroys s, whose destructor closes the fd.
  auto s = std::make_shared<Socket>(fd, family);
  if (auto st = prepare(fd, family); !st) return base::fail(st.error());
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return base::fail(Error::from_errno(errno, "SO_REUSEPORT"));
  if (auto st = bind_port(fd, family, port); !st) return base::fail(st.error());
  // The filter sees the datagram from its UDP payload on: its length
  // decides (0: main socket, 1: express socket).
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, static_cast<uint32_t>(kSmallDatagram), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 1),
  };
  // The program returns a group index. When the length exceeds kSmallDatagram, jt 0 falls through
  // to RET 0; otherwise jf 1 skips to RET 1. A datagram of exactly kSmallDatagram bytes therefore
  // goes to the express socket.
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // Attached through the express socket, the program applies to the whole port group, main
  // included.
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return base::fail(Error::from_errno(errno, "SO_ATTACH_REUSEPORT_CBPF"));
  return s;
}

}  // namespace

Result<SocketPtr> ListenOne(int family, uint16_t port) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  auto s = std::make_shared<Socket>(fd, family);
  if (auto st = prepare(fd, family); !st) return base::fail(st.error());
  const int one = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  if (auto st = bind_port(fd, family, port); !st) return base::fail(st.error());
  return s;
}

Result<SocketPtr> ListenExpress(const Socket& main) {
  const uint16_t port = main.LocalAddr().port();
  if (port == 0) return base::fail(base::ErrNetClosed());
  // Holding main's use keeps its fd open until the express socket has joined or the option is
  // undone.
  auto m = main.use();
  if (!m) return base::fail(base::ErrNetClosed());
  // The main socket was bound alone (its port chosen among the free ones);
  // only now does it let a second socket of this program share the port.
  // The group forms when the express socket binds: main is member 0, the
  // express socket member 1, which is what the filter returns.
  const int one = 1;
  if (setsockopt(m.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return base::fail(Error::from_errno(errno, "SO_REUSEPORT"));
  auto r = join_express(main.family(), port);
  if (!r) {
    // The port is main's alone again (a failed express socket is closed).
    const int zero = 0;
    (void)setsockopt(m.fd(), SOL_SOCKET, SO_REUSEPORT, &zero, sizeof zero);
  }
  return r;
}

Result<Listened> Listen(uint16_t port) {
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    Listened out;
    auto v4 = ListenOne(AF_INET, port);
    // Only an IPv4 socket the host does not support is tolerated; any other error ends Listen.
    if (!v4 && !base::is(v4.error(), std::errc::address_family_not_supported)) return base::fail(v4.error());
    if (v4) out.udp4 = *v4;
    // IPv6 binds the port IPv4 actually got, so a request for port 0 ends with both on one
    // kernel-chosen port. For example, IPv4 gets 40000 and IPv6 then binds 40000.
    const uint16_t p6 = out.udp4 ? out.udp4->LocalAddr().port() : 0;
    auto v6 = ListenOne(AF_INET6, p6);
    // Only a kernel-chosen port is retried. It was free for IPv4 but taken for IPv6, so the pair
    // is dropped and a new one tried, while an explicitly requested port that is in use is an
    // error.
    if (!v6 && port == 0 && base::is(v6.error(), std::errc::address_in_use)) continue;  // udp4 closes here
    if (v6) {
      out.udp6 = *v6;
      return out;
    }
    // No IPv6 on this host: the IPv4 socket is returned alone.
    if (base::is(v6.error(), std::errc::address_family_not_supported)) return out;
    return base::fail(v6.error());
  }
  // Every attempt found its chosen port taken for IPv6.
  return base::fail(Error(std::make_error_code(std::errc::address_in_use), "listen"));
}

Offload DetectOffload(const Socket& s) {
  Offload o;
  auto u = s.use();
  if (!u || u.fd() < 0) return o;
  int v = 0;
  socklen_t len = sizeof v;
  // tx only shows that the kernel knows UDP_SEGMENT. rx needs GRO to read back as on, meaning
  // ListenOne's setsockopt took effect.
  o.tx = getsockopt(u.fd(), SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  v = 0;
  len = sizeof v;
  o.rx = getsockopt(u.fd(), SOL_UDP, UDP_GRO, &v, &len) == 0 && v == 1;
  return o;
}

namespace {

// Aims slot i at one buffer and at a name buffer big enough for any family. Control space is given
// only when asked, so plain messages carry none. msg_len is reset because recvmmsg and sendmmsg
// report into it.
void point(MsgBatch& b, std::size_t i, void* data, std::size_t len, bool control) {
  b.iov[i] = iovec{data, len};
  msghdr& h = b.msgs[i].msg_hdr;
  h = msghdr{};
  h.msg_name = &b.names[i];
  h.msg_namelen = sizeof b.names[i];
  h.msg_iov = &b.iov[i];
  h.msg_iovlen = 1;
  if (control) {
    h.msg_control = b.control[i].data();
    h.msg_controllen = b.control[i].size();
  }
  b.msgs[i].msg_len = 0;
}

// The UDP_GRO segment size of a received message; 0 when it has none.
Result<std::size_t> gro_size(msghdr& h) {
  if (h.msg_controllen == 0) return std::size_t{0};
  // A truncated control area may have lost the GRO record, so no segment size can be trusted.
  if (h.msg_flags & MSG_CTRUNC) return base::fail(Error("control data truncated"));
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    // The kernel writes an int in host byte order: read it whole (its first
    // two bytes are the high half on a big-endian router).
    if (c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      if (seg < 0 || seg > 0xffff) return base::fail(Error("bad UDP_GRO segment size"));
      return static_cast<std::size_t>(seg);
    }
    // A record too short for an int is read as a 16-bit size.
    if (c->cmsg_len < CMSG_LEN(sizeof(uint16_t))) return base::fail(Error("short UDP_GRO record"));
    uint16_t seg = 0;
    std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
    return std::size_t{seg};
  }
  return std::size_t{0};
}

}  // namespace

// Copies each received message out as separate datagrams, one caller slot each. With seg 1200, a
// 3000-byte message gives 1200, 1200 and 600. Running out of slots fails the whole call, and the
// count already copied is not returned.
Result<std::size_t> SplitCoalesced(MsgBatch& b, std::size_t count, std::span<const std::span<uint8_t>> bufs,
                                   std::span<std::size_t> sizes, std::span<netip::AddrPort> sources) {
  std::size_t out = 0;
  for (std::size_t m = 0; m < count; ++m) {
    msghdr& h = b.msgs[m].msg_hdr;
    std::size_t total = b.msgs[m].msg_len;
    if (h.msg_flags & MSG_TRUNC) total = 0;  // cut by the buffer: nothing in it is whole
    if (total == 0) continue;
    auto seg = gro_size(h);
    if (!seg) return base::fail(errorf("error parsing socket control message: %w", seg.error()));
    const std::size_t step = *seg ? *seg : total;
    const netip::AddrPort from = FromSockaddr(b.names[m], h.msg_namelen);
    const auto* src = static_cast<const uint8_t*>(b.iov[m].iov_base);
    for (std::size_t at = 0; at < total; at += step) {
      if (out >= bufs.size() || out >= sizes.size() || out >= sources.size())
        return base::fail(Error("splitting coalesced packet resulted in overflow"));
      const std::size_t len = std::min(step, total - at);
      if (len > bufs[out].size()) continue;  // larger than any datagram we take
      std::memcpy(bufs[out].data(), src + at, len);
      sizes[out] = len;
      sources[out] = from;
      ++out;
    }
  }
  return out;
}

// One ring of kBacklogMessages slots, each kGroBufferSize bytes; slot i's buffer starts at i *
// kGroBufferSize.
GroBacklog::GroBacklog() : mem_(new uint8_t[kBacklogMessages * kGroBufferSize]) {}

// Datagrams still to hand out are ceil((end - off) / seg) per message. For example, end 3000, off
// 1200 and seg 1200 give 2.
std::size_t GroBacklog::held() const {
  std::size_t n = 0;
  for (std::size_t k = 0; k < count_; ++k) {
    const Held& h = held_[(head_ + k) % kBacklogMessages];
    if (h.off < h.end) n += (h.end - h.off + h.seg - 1) / h.seg;
  }
  return n;
}

// Appends the waiting coalesced messages to the ring, as many as it has
// room for; waits for the first one only when `wait`.
Status GroBacklog::fill(const Socket& s, bool wait) {
  const std::size_t room = kBacklogMessages - count_;
  if (room == 0) return base::ok();
  auto u = s.use();
  if (!u) return base::fail(base::ErrNetClosed());
  for (std::size_t i = 0; i < room; ++i) {
    // Each msgs_[i] points at the ring slot where the i-th received message is recorded below,
    // because count_ grows by one per recorded message.
    const std::size_t slot = (head_ + count_ + i) % kBacklogMessages;
    iov_[i] = iovec{mem_.get() + slot * kGroBufferSize, kGroBufferSize};
    msghdr& h = msgs_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof names_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].data();
    h.msg_controllen = control_[i].size();
    msgs_[i].msg_len = 0;
  }
  int got = recvmmsg(u.fd(), msgs_.data(), static_cast<unsigned>(room), wait ? MSG_WAITFORONE : MSG_DONTWAIT,
                     nullptr);
  if (got < 0) {
    // A non-blocking top-up that finds nothing waiting is not an error.
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return base::ok();
    return base::fail(Error::from_errno(errno, "recvmmsg"));
  }
  for (int i = 0; i < got; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    Held& held = held_[(head_ + count_) % kBacklogMessages];
    // An unusable message keeps its slot as an empty entry (off = end = 0). Receive skips it and
    // frees the slot once it reaches the head.
    held = Held{};
    std::size_t total = (h.msg_flags & MSG_TRUNC) ? 0 : msgs_[i].msg_len;
    auto seg = gro_size(h);
    if (!seg) total = 0;  // an unreadable segment size: the message cannot be split
    if (total) {
      held.end = total;
      // Without a GRO record the whole message is one datagram.
      held.seg = *seg ? *seg : total;
      held.from = FromSockaddr(names_[i], h.msg_namelen);
    }
    ++count_;
  }
  return base::ok();
}

// Hands out datagrams without copying: each bufs[out] is replaced by a span into the ring, and its
// caller-given size is the largest datagram accepted. Drained slots are released at the end and
// can be refilled by the next call, so the spans should be used before calling Receive again.
Result<std::size_t> GroBacklog::Receive(const Socket& s, std::span<std::span<uint8_t>> bufs,
                                        std::span<std::size_t> sizes, std::span<netip::AddrPort> sources) {
  const std::size_t want = std::min({bufs.size(), sizes.size(), sources.size()});
  if (want == 0) return std::size_t{0};
  // Blocks only when nothing is held. With a backlog, a failed non-blocking top-up is ignored and
  // the held datagrams are served.
  if (auto st = fill(s, count_ == 0); !st && count_ == 0) return base::fail(st.error());
  std::size_t out = 0;
  auto put = [&](std::size_t slot, const Held& h, std::size_t at, std::size_t len) {
    if (len > bufs[out].size()) return;  // larger than any datagram we take
    bufs[out] = {mem_.get() + slot * kGroBufferSize + at, len};
    sizes[out] = len;
    sources[out] = h.from;
    ++out;
  };
  auto drain = [&](std::size_t slot, Held& h) {
    while (h.off < h.end && out < want) {
      const std::size_t len = std::min(h.seg, h.end - h.off);
      put(slot, h, h.off, len);
      h.off += len;
    }
  };
  // Small datagrams first: whole messages of small segments, and the short
  // last datagram a message of large ones may end with.
  for (std::size_t k = 0; k < count_ && out < want; ++k) {
    const std::size_t slot = (head_ + k) % kBacklogMessages;
    Held& h = held_[slot];
    if (h.off >= h.end) continue;
    if (h.seg <= kSmallDatagram) {
      drain(slot, h);
      continue;
    }
    // Start of the last piece. End 2500 with seg 1200 gives 2400, so a 100-byte tail is taken now
    // if it is small, and end shrinks so the large pass stops before it. For end 2400, last is
    // 1200 and that piece is full-sized, so nothing moves.
    const std::size_t last = (h.end - 1) / h.seg * h.seg;
    if (last >= h.off && h.end - last <= kSmallDatagram) {
      put(slot, h, last, h.end - last);
      h.end = last;
    }
  }
  // Then the large ones, in arrival order.
  for (std::size_t k = 0; k < count_ && out < want; ++k) {
    const std::size_t slot = (head_ + k) % kBacklogMessages;
    drain(slot, held_[slot]);
  }
  // Only consumed messages at the head are released; a consumed one behind a partly drained one
  // stays until the head is cleared.
  while (count_ > 0 && held_[head_].off >= held_[head_].end) {
    head_ = (head_ + 1) % kBacklogMessages;
    --count_;
  }
  return out;
}

// With scratch, messages are received coalesced and copied apart. Without it, each caller buffer
// takes one datagram directly, and a truncated one reports size 0.
Result<std::size_t> ReceiveBatch(const Socket& s, MsgBatch& b, std::span<uint8_t> gro_scratch,
                                 std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::span<netip::AddrPort> sources) {
  const std::size_t want = std::min({bufs.size(), sizes.size(), sources.size(), kBatch});
  if (want == 0) return std::size_t{0};
  auto u = s.use();
  if (!u) return base::fail(base::ErrNetClosed());
  if (!gro_scratch.empty()) {
    // Each coalesced message holds at most kMaxSegments datagrams, so this
    // many messages never split into more slots than the caller has.
    const std::size_t k =
        std::min(std::max<std::size_t>(1, want / kMaxSegments), gro_scratch.size() / kGroBufferSize);
    // For example, want of 3 * kMaxSegments gives three messages, as long as the scratch holds
    // three kGroBufferSize buffers.
    for (std::size_t i = 0; i < k; ++i) point(b, i, gro_scratch.data() + i * kGroBufferSize, kGroBufferSize, true);
    int got = recvmmsg(u.fd(), b.msgs.data(), static_cast<unsigned>(k), MSG_WAITFORONE, nullptr);
    if (got < 0) return base::fail(Error::from_errno(errno, "recvmmsg"));
    return SplitCoalesced(b, static_cast<std::size_t>(got), bufs.first(want), sizes, sources);
  }
  for (std::size_t i = 0; i < want; ++i) point(b, i, bufs[i].data(), bufs[i].size(), false);
  int got = recvmmsg(u.fd(), b.msgs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
  if (got < 0) return base::fail(Error::from_errno(errno, "recvmmsg"));
  for (int i = 0; i < got; ++i) {
    sizes[i] = (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : b.msgs[i].msg_len;
    sources[i] = FromSockaddr(b.names[i], b.msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(got);
}

// One message per buffer, all sent to dst through names[0]. Buffers past kBatch are not laid out,
// and the return says how many were.
std::size_t PlainMessages(MsgBatch& b, const sockaddr_storage& dst, socklen_t dstlen,
                          std::span<const std::span<const uint8_t>> bufs) {
  std::size_t n = std::min(bufs.size(), kBatch);
  for (std::size_t i = 0; i < n; ++i) {
    b.names[0] = dst;
    point(b, i, const_cast<uint8_t*>(bufs[i].data()), bufs[i].size(), false);
    b.msgs[i].msg_hdr.msg_name = &b.names[0];
    b.msgs[i].msg_hdr.msg_namelen = dstlen;
  }
  return n;
}

// Groups runs of buffers into GSO messages. A message's segment size is its first buffer's length,
// later buffers may equal it, and one shorter buffer ends it. For lengths 1200, 1200, 500, 1200
// this gives 1200+1200+500 and 1200. It stops once kBatch iovecs are used; the number of buffers
// taken is the sum of msg_iovlen.
std::size_t CoalesceMessages(MsgBatch& b, const sockaddr_storage& dst, socklen_t dstlen,
                             std::span<const std::span<const uint8_t>> bufs, std::size_t max_payload) {
  b.names[0] = dst;
  std::size_t nmsg = 0, used_iov = 0;
  std::size_t seg = 0, payload = 0, count = 0;
  bool ended = false;
  // A one-datagram message goes out without a UDP_SEGMENT record. With more datagrams, the record
  // tells the kernel to cut the payload every seg bytes.
  auto seal = [&] {
    if (nmsg == 0) return;
    msghdr& h = b.msgs[nmsg - 1].msg_hdr;
    h.msg_iovlen = count;
    if (count > 1) {
      h.msg_control = b.control[nmsg - 1].data();
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  };
  for (std::size_t i = 0; i < bufs.size() && used_iov < kBatch; ++i) {
    const std::size_t len = bufs[i].size();
    // A small datagram never rides at the end of a message of large ones:
    // alone, the receiver's port group can hand it to its express socket.
    const bool small_after_large = len <= kSmallDatagram && seg > kSmallDatagram;
    // len <= seg keeps every segment but the last at the message's size; a longer buffer starts a
    // new message.
    const bool fits = nmsg > 0 && !ended && payload + len <= max_payload && len <= seg && count < kMaxSegments &&
                      !small_after_large;
    if (fits) {
      b.iov[used_iov++] = iovec{const_cast<uint8_t*>(bufs[i].data()), len};
      payload += len;
      ++count;
      if (len < seg) ended = true;  // a shorter datagram ends the message
      continue;
    }
    seal();
    msghdr& h = b.msgs[nmsg].msg_hdr;
    h = msghdr{};
    h.msg_name = &b.names[0];
    h.msg_namelen = dstlen;
    h.msg_iov = &b.iov[used_iov];
    b.iov[used_iov++] = iovec{const_cast<uint8_t*>(bufs[i].data()), len};
    ++nmsg;
    seg = len;
    payload = len;
    count = 1;
    ended = false;
  }
  seal();
  return nmsg;
}

// Sends until all n messages are out, resuming after those sendmmsg reports sent. EINTR is
// retried, and a call that sends none counts as EIO.
Status SendMessages(const Socket& s, MsgBatch& b, std::size_t n, const std::string& dst_text) {
  auto u = s.use();
  if (!u) return base::fail(base::ErrNetClosed());
  std::size_t done = 0;
  while (done < n) {
    if (logger::Enabled(logger::Level::Debug)) logger::Debug("send msg to peer: %s", dst_text);
    int got = sendmmsg(u.fd(), &b.msgs[done], static_cast<unsigned>(n - done), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      auto err = Error::from_errno(got < 0 ? errno : EIO, "sendmmsg");
      logger::Error("send msg to peer fail, err: %v", err);
      return base::fail(err);
    }
    done += static_cast<std::size_t>(got);
  }
  return base::ok();
}

}  // namespace zenmar::bind
