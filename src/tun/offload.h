// Segmentation offload between the kernel's TUN driver and packet buffers:
// the virtio-net header that precedes every frame on a TUN opened with
// IFF_VNET_HDR, splitting the kernel's TCP/UDP super-packets into
// MTU-sized packets (Read), and merging consecutive packets of one TCP or
// UDP flow into one super-packet the kernel splits again (Write).
//
// Everything here is pure: bytes in, bytes out, no system calls, so the
// tests feed it crafted packets. Every packet is bounds-checked before any
// field is read; malformed input is refused, never trusted.
//
// Thread safety: none needed (free functions); a WritePlanner belongs to
// one writer.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace zenmar::tun {

// struct virtio_net_hdr (<linux/virtio_net.h>): 10 bytes. A TUN without
// TUNSETVNETLE/BE uses the legacy virtio byte order, which is the host's.
inline constexpr std::size_t kVirtioNetHdrLen = 10;
inline constexpr uint8_t kVirtioNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;          // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTCPv4 = 1;         // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTCPv6 = 4;         // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoUDPL4 = 5;         // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr uint8_t kGsoECN = 0x80;        // VIRTIO_NET_HDR_GSO_ECN

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // bytes of IP + transport headers
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksummed part (transport header) starts
  uint16_t csum_offset = 0;  // checksum field's offset from csum_start

  bool operator==(const VirtioNetHdr&) const = default;
};

// in.size() must be at least kVirtioNetHdrLen; out likewise.
VirtioNetHdr DecodeVirtioNetHdr(std::span<const uint8_t> in);
void EncodeVirtioNetHdr(const VirtioNetHdr& hdr, std::span<uint8_t> out);

// The Internet checksum (RFC 1071). Partial sums are kept unfolded in 64
// bits so a whole packet is summed before a single fold.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
uint16_t ChecksumFold(uint64_t sum);  // folded, not complemented
// The pseudo-header sum of a TCP or UDP segment (addresses are 4 or 16
// bytes), unfolded.
uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto,
                         uint32_t l4_len);

// A frame the kernel handed to Read, checked and measured.
struct Frame {
  VirtioNetHdr hdr;
  bool ipv6 = false;
  uint8_t proto = 0;          // 6 TCP, 17 UDP; 0 for a frame passed through as is
  std::size_t l4_offset = 0;  // transport header offset
  std::size_t headers = 0;    // IP + transport header bytes
  std::size_t segment_payload = 0;
  std::size_t segments = 1;
};

// Checks a frame (virtio header + IP packet) and counts the packets it
// splits into. Fails on frames whose headers contradict the packet.
Result<Frame> InspectFrame(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);

// Size of segment i of the frame (headers + its payload).
std::size_t SegmentSize(const Frame& frame, std::size_t packet_len, std::size_t i);

// Writes segment i of the frame into out (at least SegmentSize bytes) with
// its IP lengths, IPv4 id and header checksum, TCP sequence number and
// flags, and TCP/UDP checksum all set. For a frame that is not a
// super-packet, copies it and completes a checksum left to the device
// (NEEDS_CSUM). Returns the segment size.
std::size_t WriteSegment(const Frame& frame, std::span<const uint8_t> packet, std::size_t i,
                         std::span<uint8_t> out);

// Plans Write's coalescing. Each packet of a batch joins a group: packets
// of one TCP flow (same addresses and ports, contiguous sequence numbers,
// ACK-only flags with PSH allowed on the last, identical IP fields and TCP
// options, equal-size payloads except a shorter last one, valid checksums)
// or, when udp is set, one UDP flow (same addresses and ports, equal-size
// datagrams except a shorter last one) share a group; anything else is a
// group of one written as is.
struct Group {
  std::size_t first = 0;  // index of the first packet in the batch
  std::size_t last = 0;
  std::size_t count = 1;
  std::size_t total = 0;     // IP packet length after merging
  std::size_t headers = 0;   // IP + transport header bytes of the first packet
  std::size_t l4_offset = 0;
  std::size_t gso_size = 0;  // payload bytes of each packet but the last
  uint32_t next_seq = 0;     // TCP: the sequence number a next packet must carry
  uint8_t kind = 0;          // internal flow kind; 0 for packets never merged
  bool closed = false;       // a short or PSH packet ended the group
  bool push = false;         // the last packet carried PSH
};

class WritePlanner {
 public:
  // Plans a batch. packets[i] is the IP packet of buffer i (without the
  // headroom). The returned groups are in the order of their first packet,
  // which keeps every flow's packets in order; next(i) links a group's
  // packets. Uses storage kept from call to call (no allocation once the
  // batch size has been seen).
  const std::vector<Group>& Plan(std::span<const std::span<uint8_t>> packets, bool tcp, bool udp);
  std::size_t next(std::size_t i) const { return next_[i]; }

  // Turns a group of several packets into one super-packet: patches the
  // first packet's IP length and checksum, TCP flags and the checksum seed
  // (the pseudo-header sum the kernel completes), writes the virtio header
  // into hdr_out, and fills iov: the first packet whole, then the payload
  // of each further packet. A group of one gets a zero virtio header and
  // one iovec. Returns the number of iovecs used (iov must hold count).
  std::size_t Build(const Group& group, std::span<const std::span<uint8_t>> packets,
                    std::span<uint8_t> hdr_out, std::span<iovec> iov) const;

 private:
  std::vector<Group> groups_;
  std::vector<std::size_t> next_;
  std::vector<std::size_t> open_;  // indexes of groups that may still grow
};

}  // namespace zenmar::tun
