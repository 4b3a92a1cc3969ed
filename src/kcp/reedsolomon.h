// Systematic Reed-Solomon erasure code over GF(2^8), as KCP peers use it for
// forward error correction.
//
// A group has `data` data shards and `parity` parity shards of equal length.
// The encoding matrix (total x data, total = data + parity) is the
// Vandermonde matrix V (entry r, c = r^c in the field, 0^0 = 1) multiplied
// by the inverse of its top data x data square, so its top rows are the
// identity (data shards go out unchanged) and any `data` of its rows are
// invertible: any `data` shards of a group rebuild the rest.
//
// Only data shards are rebuilt here (the receiver needs nothing else);
// encode() produces parity for tests and benchmarks.
//
// Thread safety: none (scratch matrices are reused between calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zenmar::kcp {

class ReedSolomon {
 public:
  // None when data < 1, parity < 1 or data + parity > 256 (the field has
  // only 256 distinct Vandermonde rows).
  static std::unique_ptr<ReedSolomon> create(int data, int parity);

  int data_shards() const { return data_; }
  int parity_shards() const { return parity_; }
  int total_shards() const { return data_ + parity_; }

  // Computes the parity shards from the data shards, each `len` bytes.
  void encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, std::size_t len) const;

  // shards[i] points to `len` bytes for every present shard, and for every
  // missing data shard to room that receives the rebuilt bytes; pointers of
  // missing parity shards are ignored. False (nothing written) when fewer
  // than `data` shards are present or the spans do not match total_shards().
  bool reconstruct_data(std::span<uint8_t* const> shards, std::span<const bool> present, std::size_t len);

  // Entry (r, c) of the encoding matrix.
  uint8_t matrix(int r, int c) const { return matrix_[static_cast<std::size_t>(r * data_ + c)]; }

 private:
  ReedSolomon(int data, int parity);

  int data_;
  int parity_;
  std::vector<uint8_t> matrix_;  // total x data, row major
  // Scratch for reconstruct_data.
  std::vector<uint8_t> sub_;
  std::vector<uint8_t> inv_;
  std::vector<int> rows_;
};

namespace matrix {
// In-place Gauss-Jordan inverse of an n x n row-major matrix; false when
// singular. work must hold n*n bytes.
bool invert(std::span<uint8_t> m, int n, std::span<uint8_t> work);
}  // namespace matrix

}  // namespace zenmar::kcp
