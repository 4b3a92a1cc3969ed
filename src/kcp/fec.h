// Forward error correction: the packet format and the receiving side.
//
// Packet, little-endian on every host:
//   0  seqid u32  shard sequence number (shard k of a group: group start + k)
//   4  flag  u16  0x00F1 data shard, 0x00F2 parity shard
//   6  size  u16  data shards: length of the rest including these 2 bytes
//   8  ...        data shards: one KCP datagram
// A parity shard carries from offset 6 on the Reed-Solomon parity over the
// group's data shards (from offset 6, zero-padded to the longest). Within a
// group, seqid mod (data + parity) is below `data` for data shards.
//
// FecDecoder stores arriving shards per group and rebuilds lost data
// shards once enough of a group is in. It starts from an assumed group
// shape and re-detects the sender's shape from the last 258 packets when a
// packet does not fit. Stored packets are bounded (3 groups, 60 s).
//
// Thread safety: none; used under its session's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/clock.h"
#include "kcp/reedsolomon.h"
#include "kcp/ring.h"

namespace zenmar::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;       // seqid + flag
inline constexpr std::size_t kFecHeaderSizePlus2 = 8;  // ... + size of a data shard
inline constexpr uint16_t kTypeData = 0x00F1;
inline constexpr uint16_t kTypeParity = 0x00F2;
inline constexpr uint32_t kFecExpire = 60000;  // ms a stored shard waits for its group
inline constexpr std::size_t kAutoTuneSamples = 258;

// Decides whether a datagram is an FEC packet (bytes 4-5, little-endian).
bool is_fec_packet(std::span<const uint8_t> datagram);

// The KCP datagram inside a rebuilt data shard: the bytes between its
// 2-byte size field (which counts itself) and that size; empty when the
// size is below 2 or beyond the shard.
std::span<const uint8_t> rebuilt_payload(std::span<const uint8_t> shard);

// One rebuilt data shard: the bytes from offset 6 of the lost packet (first
// the 2-byte size, then the KCP datagram, then zero padding).
struct RebuiltShard {
  base::Buffer buf;
  std::size_t len = 0;
  std::span<const uint8_t> bytes() const { return {buf.data(), len}; }
};

// Detects the period of data and parity shards in the last 258 packets.
class AutoTune {
 public:
  void sample(bool is_data, uint32_t seqid) {
    pulses_[seqid % kAutoTuneSamples] = Pulse{is_data, seqid, true};
  }
  // Length of a run of this kind between two edges (the first complete
  // one in the samples), or 0 when the samples show none.
  int find_period(bool is_data) const;

 private:
  struct Pulse {
    bool bit = false;
    uint32_t seq = 0;
    // Slots never sampled read as parity with seqid 0: without this, a
    // lost packet 0 would leave one that seems to precede packet 1.
    bool seen = false;
  };
  // b is the packet right after a, both sampled.
  static bool consecutive(const Pulse& a, const Pulse& b) { return a.seen && b.seen && a.seq + 1 == b.seq; }
  std::array<Pulse, kAutoTuneSamples> pulses_{};
};

class FecDecoder {
 public:
  // newFECDecoder: none unless both counts are above 0 and the codec can be
  // built for them.
  static std::unique_ptr<FecDecoder> create(int dataShards, int parityShards, const base::Clock& clock = base::system_clock());

  // Takes one FEC packet (at least 8 bytes, flag 0x00F1 or 0x00F2; anything
  // else is ignored) and appends the data shards it made rebuildable to
  // out. The caller returns their buffers to the pool (by dropping them).
  void decode(std::span<const uint8_t> packet, std::vector<RebuiltShard>& out);

  int data_shards() const { return dataShards_; }
  int parity_shards() const { return parityShards_; }
  std::size_t rx_size() const { return rx_.size(); }
  std::size_t rx_limit() const { return rxlimit_; }
  bool should_tune() const { return shouldTune_; }
  // Releases every stored packet.
  void release();

 private:
  struct Element {
    base::Buffer buf;  // the whole packet
    std::size_t len = 0;
    uint32_t seqid = 0;
    uint16_t flag = 0;
    uint32_t ts = 0;  // arrival, now_ms() of the clock
  };

  FecDecoder(int dataShards, int parityShards, std::unique_ptr<ReedSolomon> codec, const base::Clock& clock);
  void adopt(int dataShards, int parityShards, std::unique_ptr<ReedSolomon> codec);
  void freeRange(std::size_t first, std::size_t n) { rx_.erase(first, n); }

  int dataShards_;
  int parityShards_;
  int shardSize_;
  std::size_t rxlimit_;
  Ring<Element> rx_;
  std::vector<uint8_t*> decodeCache_;
  std::unique_ptr<bool[]> flagCache_;  // shardSize_ entries
  std::vector<base::Buffer> spare_;  // buffers for missing data shards
  std::unique_ptr<ReedSolomon> codec_;
  AutoTune autoTune_;
  bool shouldTune_ = false;
  const base::Clock& clock_;
};

}  // namespace zenmar::kcp
