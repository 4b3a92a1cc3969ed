/*
 * Wraps a datagram connection so each outgoing KCP datagram goes out as a numbered FEC data
 * packet, and each time a group of data packets is complete, Reed-Solomon parity over them follows
 * as parity packets. WriteTo holds the mutex across framing, deliberate dropping and group
 * encoding, so seqids, the pending shards and the counters change together.
 */
#include "fec_send_conn.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "kcp/fec.h"

namespace zenmar::kcpcat {

base::Result<std::shared_ptr<FecSendConn>> FecSendConn::create(std::shared_ptr<kcp::DatagramConn> inner, int data,
                                                               int parity, int drop_every) {
  // Non-positive counts skip codec creation, so create fails with the same error as when no codec
  // can be built.
  auto rs = data > 0 && parity > 0 ? kcp::ReedSolomon::create(data, parity) : nullptr;
  if (!rs) return base::fail(base::errorf("no FEC codec for %d data and %d parity shards", data, parity));
  return std::make_shared<FecSendConn>(std::move(inner), data, parity, drop_every, std::move(rs));
}

FecSendConn::FecSendConn(std::shared_ptr<kcp::DatagramConn> inner, int data, int parity, int drop_every,
                         std::unique_ptr<kcp::ReedSolomon> rs)
    : inner_(std::move(inner)), data_(data), parity_(parity), drop_every_(drop_every), rs_(std::move(rs)) {}

uint64_t FecSendConn::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Status FecSendConn::WriteTo(std::span<const uint8_t> datagram, const kcp::PacketAddr& to) {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> pkt;
  base::ByteWriter w(pkt);
  w.u32le(seqid_++);                                          // seqid
  w.u16le(kcp::kTypeData);                                    // flag
  w.u16le(static_cast<uint16_t>(datagram.size() + 2));        // size, counting itself
  w.bytes(datagram);                                          // the KCP datagram
  // The shard keeps the packet past its header, size field included, so a rebuilt shard carries
  // its own length.
  shards_.emplace_back(pkt.begin() + kcp::kFecHeaderSize, pkt.end());

  ++data_sent_;
  base::Status st = base::ok();
  // With drop_every 3 the 3rd, 6th, ... data packets are skipped, but their shards are already
  // stored, so parity still covers them.
  if (drop_every_ > 0 && data_sent_ % static_cast<uint64_t>(drop_every_) == 0) {
    ++dropped_;
  } else {
    st = inner_->WriteTo(pkt, to);
  }
  if (static_cast<int>(shards_.size()) < data_) return st;

  std::size_t longest = 0;
  for (auto& s : shards_) longest = std::max(longest, s.size());
  // Encoding needs equal-length shards: shards of 10 and 14 bytes both become 14, zero-padded.
  for (auto& s : shards_) s.resize(longest, 0);
  std::vector<std::vector<uint8_t>> parity(static_cast<std::size_t>(parity_), std::vector<uint8_t>(longest));
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  for (auto& s : shards_) in.push_back(s.data());
  for (auto& p : parity) out.push_back(p.data());
  rs_->encode(in, out, longest);
  // Clearing starts the next group while seqid_ runs on, so each group starts at a multiple of
  // data plus parity.
  shards_.clear();
  for (auto& p : parity) {
    std::vector<uint8_t> ppkt;
    base::ByteWriter pw(ppkt);
    pw.u32le(seqid_++);              // seqid
    pw.u16le(kcp::kTypeParity);      // flag
    pw.bytes(p);                     // parity from byte 6 on
    // The first error is kept: a failed data write is reported over a later parity failure.
    if (auto s = inner_->WriteTo(ppkt, to); !s && st) st = s;
  }
  return st;
}

}  // namespace zenmar::kcpcat
