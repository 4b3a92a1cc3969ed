#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "kcp/fec.h"

namespace zenmar::kcp {

bool is_fec_packet(std::span<const uint8_t> datagram) {
  if (datagram.size() < kFecHeaderSize) return false;
  uint16_t flag = static_cast<uint16_t>(datagram[4] | (datagram[5] << 8));
  return flag == kTypeData || flag == kTypeParity;
}

std::span<const uint8_t> rebuilt_payload(std::span<const uint8_t> shard) {
  if (shard.size() < 2) return {};
  std::size_t size = static_cast<std::size_t>(shard[0] | (shard[1] << 8));
  if (size < 2 || size > shard.size()) return {};
  return shard.subspan(2, size - 2);
}

int AutoTune::find_period(bool is_data) const {
  // A left edge is a switch from the other kind to this one between two
  // consecutive sequence numbers; the run from it ends at the next switch
  // back, every step on the way consecutive. A run broken by a lost packet
  // says nothing: look for the next left edge after the break.
  std::size_t i = 1;
  while (i < kAutoTuneSamples) {
    const Pulse& prev = pulses_[i - 1];
    const Pulse& cur = pulses_[i];
    if (!(prev.bit != is_data && cur.bit == is_data && consecutive(prev, cur))) {
      ++i;
      continue;
    }
    const std::size_t left = i;
    std::size_t j = left + 1;
    for (; j < kAutoTuneSamples; ++j) {
      const Pulse& a = pulses_[j - 1];
      const Pulse& b = pulses_[j];
      if (!consecutive(a, b)) break;
      if (a.bit == is_data && b.bit != is_data) return static_cast<int>(j - left);
    }
    i = j;
  }
  return 0;
}

std::unique_ptr<FecDecoder> FecDecoder::create(int dataShards, int parityShards, const base::Clock& clock) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  auto codec = ReedSolomon::create(dataShards, parityShards);
  if (!codec) return nullptr;
  return std::unique_ptr<FecDecoder>(new FecDecoder(dataShards, parityShards, std::move(codec), clock));
}

FecDecoder::FecDecoder(int dataShards, int parityShards, std::unique_ptr<ReedSolomon> codec, const base::Clock& clock)
    : clock_(clock) {
  adopt(dataShards, parityShards, std::move(codec));
}

void FecDecoder::adopt(int dataShards, int parityShards, std::unique_ptr<ReedSolomon> codec) {
  dataShards_ = dataShards;
  parityShards_ = parityShards;
  shardSize_ = dataShards + parityShards;
  rxlimit_ = static_cast<std::size_t>(3 * shardSize_);
  codec_ = std::move(codec);
  decodeCache_.assign(static_cast<std::size_t>(shardSize_), nullptr);
  flagCache_.reset(new bool[static_cast<std::size_t>(shardSize_)]());
  spare_.clear();
  spare_.resize(static_cast<std::size_t>(shardSize_));
}

void FecDecoder::release() { rx_.clear(); }

void FecDecoder::decode(std::span<const uint8_t> packet, std::vector<RebuiltShard>& out) {
  // Every stored packet lives in one pool buffer; a larger one cannot have
  // come from a datagram read into such a buffer.
  if (packet.size() < kFecHeaderSizePlus2 || packet.size() > base::kPacketBufferSize) return;
  base::ByteReader r(packet);
  uint32_t seqid = r.u32le();  // shard sequence number
  uint16_t flag = r.u16le();   // data or parity
  if (flag != kTypeData && flag != kTypeParity) return;
  const bool is_data = flag == kTypeData;

  autoTune_.sample(is_data, seqid);

  // Does the packet fit the assumed shape?
  auto fits = [&] {
    const uint32_t at = seqid % static_cast<uint32_t>(shardSize_);
    return (at < static_cast<uint32_t>(dataShards_)) == is_data;
  };
  if (!fits()) shouldTune_ = true;

  if (shouldTune_) {
    int d = autoTune_.find_period(true);
    int p = autoTune_.find_period(false);
    if (d > 0 && d < 256 && p > 0 && p < 256) {
      if (d != dataShards_ || p != parityShards_) {
        // The shape changes only as a whole: a shape the codec cannot take
        // (d + p > 256) leaves the old one in place.
        auto codec = ReedSolomon::create(d, p);
        if (!codec) return;
        adopt(d, p, std::move(codec));
      }
      // The samples confirm a shape, possibly the one already assumed (the
      // misfit was a stray packet): stop doubting it, or nothing would be
      // stored again and recovery would be lost for good.
      shouldTune_ = false;
    }
  }
  // A packet that does not fit the shape settled on is not stored: its
  // bytes would take another shard's slot in the rebuild.
  if (shouldTune_ || !fits()) return;

  // Insert in seqid order, searching from the back (arrivals are mostly in
  // order); a seqid already stored is a duplicate.
  std::size_t insert_idx = 0;
  for (std::size_t i = rx_.size(); i > 0; --i) {
    const Element& e = rx_[i - 1];
    if (e.seqid == seqid) return;
    if (diff32(seqid, e.seqid) > 0) {
      insert_idx = i;
      break;
    }
  }
  {
    Element e;
    e.buf = base::packet_pool().get();
    std::memcpy(e.buf.data(), packet.data(), packet.size());
    e.len = packet.size();
    e.seqid = seqid;
    e.flag = flag;
    e.ts = now_ms(clock_);
    rx_.insert(insert_idx, std::move(e));
  }

  // The packet's group and where its members can be in rx (in the shape
  // just adopted, if it changed).
  const uint32_t size = static_cast<uint32_t>(shardSize_);
  const uint32_t pos = seqid % size;
  const uint32_t shard_begin = seqid - seqid % size;
  const uint32_t shard_end = shard_begin + size - 1;
  std::size_t search_begin = insert_idx >= pos ? insert_idx - pos : 0;
  std::size_t search_end = std::min(search_begin + size - 1, rx_.size() - 1);

  if (search_end - search_begin + 1 >= static_cast<std::size_t>(dataShards_)) {
    int numshard = 0, num_data_shard = 0;
    std::size_t first = 0, maxlen = 0;
    std::fill(decodeCache_.begin(), decodeCache_.end(), nullptr);
    std::fill(flagCache_.get(), flagCache_.get() + shardSize_, false);

    for (std::size_t i = search_begin; i <= search_end; ++i) {
      Element& e = rx_[i];
      if (diff32(e.seqid, shard_end) > 0) break;
      if (diff32(e.seqid, shard_begin) < 0) continue;
      std::size_t slot = e.seqid % size;
      decodeCache_[slot] = e.buf.data() + kFecHeaderSize;
      flagCache_[slot] = true;
      if (++numshard == 1) first = i;
      if (slot < static_cast<std::size_t>(dataShards_)) ++num_data_shard;
      maxlen = std::max(maxlen, e.len - kFecHeaderSize);
    }

    if (num_data_shard == dataShards_) {
      // Every data shard arrived: nothing to rebuild.
      freeRange(first, static_cast<std::size_t>(numshard));
    } else if (numshard >= dataShards_) {
      // Pad the present shards with zeros to the longest, in place: the
      // pool buffers have room for the longest possible shard.
      for (std::size_t i = first; i < first + static_cast<std::size_t>(numshard); ++i) {
        Element& e = rx_[i];
        std::size_t have = e.len - kFecHeaderSize;
        if (have < maxlen) std::memset(e.buf.data() + e.len, 0, maxlen - have);
      }
      for (int d = 0; d < dataShards_; ++d) {
        if (flagCache_[static_cast<std::size_t>(d)]) continue;
        spare_[static_cast<std::size_t>(d)] = base::packet_pool().get();
        decodeCache_[static_cast<std::size_t>(d)] = spare_[static_cast<std::size_t>(d)].data();
      }
      std::span<const bool> present(flagCache_.get(), static_cast<std::size_t>(shardSize_));
      if (codec_->reconstruct_data(decodeCache_, present, maxlen)) {
        for (int d = 0; d < dataShards_; ++d) {
          if (flagCache_[static_cast<std::size_t>(d)]) continue;
          out.push_back(RebuiltShard{std::move(spare_[static_cast<std::size_t>(d)]), maxlen});
        }
      }
      for (auto& b : spare_) b.reset();
      freeRange(first, static_cast<std::size_t>(numshard));
    }
  }

  // Bound what waits for incomplete groups: the count, then the age.
  if (rx_.size() > rxlimit_) freeRange(0, 1);

  uint32_t now = now_ms(clock_);
  std::size_t expired = 0;
  while (expired < rx_.size() && diff32(now, rx_[expired].ts) > static_cast<int32_t>(kFecExpire)) ++expired;
  freeRange(0, expired);
}

}  // namespace zenmar::kcp
