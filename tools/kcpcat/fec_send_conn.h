// FecSendConn: a test aid of zenmar-kcpcat. It wraps a DatagramConn and
// sends every datagram as an FEC data packet, followed after each group of
// `data` packets by `parity` Reed-Solomon parity packets, as a peer with an
// FEC encoder does; it can also drop every Nth data packet so the
// receiver's decoder must rebuild it. Reads pass through unchanged.
//
// Group layout: seqids run on across groups, a group of data + parity
// packets starts at a multiple of data + parity; a data packet is
// [seqid u32][0x00F1 u16][size u16 = datagram + 2][datagram], a parity
// packet [seqid u32][0x00F2 u16][parity over the data packets from byte 6,
// zero-padded to the longest]. All little-endian.
//
// A group only completes when enough datagrams follow: KCP retransmits
// whatever waits in an unfinished group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kcp/datagram_conn.h"
#include "kcp/reedsolomon.h"

namespace zenmar::kcpcat {

class FecSendConn final : public kcp::DatagramConn {
 public:
  // drop_every 0: drop nothing.
  static base::Result<std::shared_ptr<FecSendConn>> create(std::shared_ptr<kcp::DatagramConn> inner, int data,
                                                           int parity, int drop_every);

  base::Result<Packet> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  base::Status WriteTo(std::span<const uint8_t> datagram, const kcp::PacketAddr& to) override;
  base::Status Close() override { return inner_->Close(); }
  kcp::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(time_point t) override { inner_->SetWriteDeadline(t); }

  uint64_t dropped() const;

  FecSendConn(std::shared_ptr<kcp::DatagramConn> inner, int data, int parity, int drop_every,
              std::unique_ptr<kcp::ReedSolomon> rs);

 private:
  std::shared_ptr<kcp::DatagramConn> inner_;
  const int data_, parity_, drop_every_;
  const std::unique_ptr<kcp::ReedSolomon> rs_;

  mutable std::mutex mu_;
  uint32_t seqid_ = 0;
  uint64_t data_sent_ = 0, dropped_ = 0;
  std::vector<std::vector<uint8_t>> shards_;  // this group's data packets from byte 6
};

}  // namespace zenmar::kcpcat
