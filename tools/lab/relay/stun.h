// The node's STUN responder (RFC 5389): answers every binding request with
// a binding success response that carries the request's transaction id and
// the source address it came from, as XOR-MAPPED-ADDRESS and, for older
// clients, MAPPED-ADDRESS; a FINGERPRINT is added when the request had one.
// Anything else is ignored, as a STUN server must.
//
// Message header (big-endian): type u16, attribute length u16, magic cookie
// 0x2112A442, 12-byte transaction id. Attributes: type u16, length u16,
// value padded to 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <sys/socket.h>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace zenmar::lab {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunFingerprint = 0x8028;
// A response is at most 20 (header) + 24 + 24 (two IPv6 address
// attributes) + 8 (fingerprint) bytes.
inline constexpr std::size_t kStunMaxResponse = 76;

// CRC-32 (IEEE 802.3, the polynomial zlib uses).
uint32_t Crc32(std::span<const uint8_t> data);

// Writes the answer to `request` from `from` into `out`; returns its length,
// or 0 when the datagram is not a binding request to answer.
std::size_t StunAnswer(std::span<const uint8_t> request, const sockaddr_storage& from,
                       std::span<uint8_t, kStunMaxResponse> out);

// A UDP socket that answers binding requests on a task of its own.
class StunServer {
 public:
  // host is an address literal; port 0 picks a free port.
  static Result<std::unique_ptr<StunServer>> Listen(const std::string& host, uint16_t port);
  ~StunServer();  // stops and joins
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  std::string address() const { return address_; }
  void Stop();

 private:
  StunServer(int fd, std::string address);
  void loop();

  int fd_;
  std::string address_;
  Context ctx_ = Context::background().child();
  base::Task task_;
};

}  // namespace zenmar::lab
