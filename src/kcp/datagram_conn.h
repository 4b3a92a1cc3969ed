// DatagramConn: the datagram transport under a KCP listener.
//
// The listener reads every datagram of the connection on one thread and
// its sessions write to it from theirs; the multi link implements it over
// relay channels, UdpDatagramConn (udp_conn.h) over a UDP socket and
// MemNetwork (testing/mem_conn.h) in memory for tests.
//
// Addresses are opaque to the listener apart from their text form, which
// keys its session table: two addresses with the same text are the same
// peer.
//
// Results of ReadFrom: the datagram's length (a longer datagram is
// truncated to the buffer) and its source; ErrTimeout() once the read
// deadline passed; ErrNetClosed() once Close() was called; other errors as
// the transport reports them. Deadlines are absolute steady-clock times;
// kNoDeadline removes one; a new deadline also applies to a blocked read.
//
// Thread safety: one reader, any number of writers, and Close()/deadline
// setters from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace zenmar::kcp {

class PacketAddr {
 public:
  virtual ~PacketAddr() = default;
  // The text form ("ip:port" for UDP, the UniAddr text for the multi link).
  virtual std::string String() const = 0;
};

using AddrPtr = std::shared_ptr<const PacketAddr>;

class DatagramConn {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr time_point kNoDeadline{};

  struct Packet {
    std::size_t n = 0;
    AddrPtr from;
  };

  virtual ~DatagramConn() = default;
  virtual base::Result<Packet> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one datagram; an address of a foreign kind fails.
  virtual base::Status WriteTo(std::span<const uint8_t> datagram, const PacketAddr& to) = 0;
  // Idempotent; unblocks a blocked ReadFrom.
  virtual base::Status Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual void SetReadDeadline(time_point t) = 0;
  virtual void SetWriteDeadline(time_point t) = 0;
  void SetDeadline(time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

}  // namespace zenmar::kcp
