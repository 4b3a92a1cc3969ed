#include "stun.h"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "base/format.h"
#include "log.h"

namespace zenmar::lab {

namespace {

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint16_t get16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The XOR mask of the address bytes: magic cookie, then transaction id.
std::array<uint8_t, 16> xor_mask(std::span<const uint8_t> request) {
  std::array<uint8_t, 16> mask{};
  put32(mask.data(), kStunMagicCookie);
  std::memcpy(mask.data() + 4, request.data() + 8, 12);
  return mask;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = crc_table()[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::size_t StunAnswer(std::span<const uint8_t> req, const sockaddr_storage& from,
                       std::span<uint8_t, kStunMaxResponse> out) {
  // A STUN message: 20-byte header, first two bits zero, the cookie, and an
  // attribute length that is a multiple of 4 and fits the datagram.
  if (req.size() < 20 || (req[0] & 0xC0) != 0 || get32(req, 4) != kStunMagicCookie) return 0;
  if (get16(req, 0) != kStunBindingRequest) return 0;
  const std::size_t attr_len = get16(req, 2);
  if (attr_len % 4 != 0 || 20 + attr_len > req.size()) return 0;

  // Walk the attributes: a malformed list means a malformed request, and
  // a FINGERPRINT must be answered with one.
  bool fingerprint = false;
  for (std::size_t at = 20; at < 20 + attr_len;) {
    if (at + 4 > 20 + attr_len) return 0;
    const uint16_t type = get16(req, at);
    const std::size_t len = get16(req, at + 2);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (at + 4 + padded > 20 + attr_len) return 0;
    if (type == kStunFingerprint) fingerprint = true;
    at += 4 + padded;
  }

  // The source address; an IPv4-mapped IPv6 source is reported as IPv4.
  uint8_t family = 0;
  uint8_t addr[16];
  uint16_t port = 0;
  std::size_t addr_len = 0;
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    family = 0x01;
    addr_len = 4;
    std::memcpy(addr, &in.sin_addr, 4);
    port = ntohs(in.sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      family = 0x01;
      addr_len = 4;
      std::memcpy(addr, reinterpret_cast<const uint8_t*>(&in6.sin6_addr) + 12, 4);
    } else {
      family = 0x02;
      addr_len = 16;
      std::memcpy(addr, &in6.sin6_addr, 16);
    }
  } else {
    return 0;
  }

  uint8_t* p = out.data();
  put16(p, kStunBindingSuccess);                       // message type
  std::memcpy(p + 4, req.data() + 4, 16);              // cookie and transaction id, as asked
  std::size_t at = 20;
  const auto mask = xor_mask(req);
  // XOR-MAPPED-ADDRESS: reserved, family, port ^ 0x2112, address ^ mask.
  put16(p + at, kStunXorMappedAddress);
  put16(p + at + 2, static_cast<uint16_t>(4 + addr_len));
  p[at + 4] = 0;
  p[at + 5] = family;
  put16(p + at + 6, static_cast<uint16_t>(port ^ (kStunMagicCookie >> 16)));
  for (std::size_t i = 0; i < addr_len; ++i) p[at + 8 + i] = addr[i] ^ mask[i];
  at += 8 + addr_len;
  // MAPPED-ADDRESS: the same in the clear, for clients from before RFC 5389.
  put16(p + at, kStunMappedAddress);
  put16(p + at + 2, static_cast<uint16_t>(4 + addr_len));
  p[at + 4] = 0;
  p[at + 5] = family;
  put16(p + at + 6, port);
  std::memcpy(p + at + 8, addr, addr_len);
  at += 8 + addr_len;
  if (fingerprint) {
    // The length field covers the fingerprint when the CRC is computed.
    put16(p + 2, static_cast<uint16_t>(at + 8 - 20));
    put16(p + at, kStunFingerprint);
    put16(p + at + 2, 4);
    put32(p + at + 4, Crc32(std::span<const uint8_t>(p, at)) ^ 0x5354554E);
    at += 8;
  } else {
    put16(p + 2, static_cast<uint16_t>(at - 20));
  }
  return at;
}

Result<std::unique_ptr<StunServer>> StunServer::Listen(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    return base::fail(errorf("stun: %q is not an IP address", host));
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "stun socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(errorf("stun: bind %s:%d: %w", host, port, Error::from_errno(e)));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t actual = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  std::string address = ss.ss_family == AF_INET ? base::sprintf("%s:%d", host, actual)
                                                 : base::sprintf("[%s]:%d", host, actual);
  return std::unique_ptr<StunServer>(new StunServer(fd, std::move(address)));
}

StunServer::StunServer(int fd, std::string address) : fd_(fd), address_(std::move(address)) {
  task_ = base::go([this] { loop(); });
}

StunServer::~StunServer() {
  Stop();
  ::close(fd_);
}

void StunServer::Stop() {
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

void StunServer::loop() {
  uint8_t in[1500];
  std::array<uint8_t, kStunMaxResponse> out{};
  while (!ctx_.done()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("stun poll: %v", Error::from_errno(errno));
      return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    std::size_t m = StunAnswer(std::span<const uint8_t>(in, static_cast<std::size_t>(n)), from, out);
    if (m == 0) continue;
    (void)::sendto(fd_, out.data(), m, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace zenmar::lab
