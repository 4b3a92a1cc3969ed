#include "kcp/reedsolomon.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kcp/galois.h"

namespace zenmar::kcp {

namespace matrix {

bool invert(std::span<uint8_t> m, int n, std::span<uint8_t> work) {
  auto at = [n](std::span<uint8_t> a, int r, int c) -> uint8_t& { return a[static_cast<std::size_t>(r * n + c)]; };
  std::fill(work.begin(), work.begin() + n * n, 0);
  for (int i = 0; i < n; ++i) at(work, i, i) = 1;

  for (int col = 0; col < n; ++col) {
    // Pivot: a row at or below col with a non-zero entry in this column.
    int pivot = col;
    while (pivot < n && at(m, pivot, col) == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int c = 0; c < n; ++c) {
        std::swap(at(m, pivot, c), at(m, col, c));
        std::swap(at(work, pivot, c), at(work, col, c));
      }
    }
    // Scale the pivot row to 1.
    uint8_t scale = gf::inv(at(m, col, col));
    for (int c = 0; c < n; ++c) {
      at(m, col, c) = gf::mul(at(m, col, c), scale);
      at(work, col, c) = gf::mul(at(work, col, c), scale);
    }
    // Clear the column in every other row.
    for (int r = 0; r < n; ++r) {
      uint8_t f = at(m, r, col);
      if (r == col || f == 0) continue;
      for (int c = 0; c < n; ++c) {
        at(m, r, c) ^= gf::mul(f, at(m, col, c));
        at(work, r, c) ^= gf::mul(f, at(work, col, c));
      }
    }
  }
  std::copy(work.begin(), work.begin() + n * n, m.begin());
  return true;
}

}  // namespace matrix

std::unique_ptr<ReedSolomon> ReedSolomon::create(int data, int parity) {
  if (data < 1 || parity < 1 || data + parity > 256) return nullptr;
  return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity));
}

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const int total = data + parity;
  const std::size_t dd = static_cast<std::size_t>(data * data);

  // Vandermonde(total, data): row r holds r^0, r^1, ... in the field.
  std::vector<uint8_t> vm(static_cast<std::size_t>(total * data));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vm[static_cast<std::size_t>(r * data + c)] = gf::exp(static_cast<uint8_t>(r), c);
  }

  // Inverse of its top square. Distinct rows of a Vandermonde matrix are
  // independent, so this cannot fail for total <= 256.
  std::vector<uint8_t> top(vm.begin(), vm.begin() + static_cast<std::ptrdiff_t>(dd));
  std::vector<uint8_t> work(dd);
  matrix::invert(top, data, work);

  // matrix = vm x top^-1.
  matrix_.assign(static_cast<std::size_t>(total * data), 0);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t acc = 0;
      for (int k = 0; k < data; ++k) {
        acc ^= gf::mul(vm[static_cast<std::size_t>(r * data + k)], top[static_cast<std::size_t>(k * data + c)]);
      }
      matrix_[static_cast<std::size_t>(r * data + c)] = acc;
    }
  }

  sub_.resize(dd);
  inv_.resize(dd);
  rows_.resize(static_cast<std::size_t>(data));
}

void ReedSolomon::encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
                         std::size_t len) const {
  for (int p = 0; p < parity_; ++p) {
    for (int c = 0; c < data_; ++c) {
      gf::mul_add(matrix(data_ + p, c), data[static_cast<std::size_t>(c)], parity[static_cast<std::size_t>(p)], len,
                  c == 0);
    }
  }
}

bool ReedSolomon::reconstruct_data(std::span<uint8_t* const> shards, std::span<const bool> present, std::size_t len) {
  const std::size_t total = static_cast<std::size_t>(total_shards());
  if (shards.size() != total || present.size() != total) return false;

  // The first `data` present shards and their rows of the encoding matrix.
  int found = 0;
  for (std::size_t i = 0; i < total && found < data_; ++i) {
    if (present[i]) rows_[static_cast<std::size_t>(found++)] = static_cast<int>(i);
  }
  if (found < data_) return false;

  bool missing = false;
  for (int i = 0; i < data_; ++i) missing = missing || !present[static_cast<std::size_t>(i)];
  if (!missing) return true;

  for (int r = 0; r < data_; ++r) {
    std::memcpy(&sub_[static_cast<std::size_t>(r * data_)], &matrix_[static_cast<std::size_t>(rows_[r] * data_)],
                static_cast<std::size_t>(data_));
  }
  // Any `data` rows of the encoding matrix are independent; a failure here
  // would be a construction fault, reported as "cannot rebuild".
  if (!matrix::invert(sub_, data_, inv_)) return false;

  // Data shard d = sum over the chosen shards j of sub^-1[d][j] * shard j.
  for (int d = 0; d < data_; ++d) {
    if (present[static_cast<std::size_t>(d)]) continue;
    uint8_t* out = shards[static_cast<std::size_t>(d)];
    for (int j = 0; j < data_; ++j) {
      gf::mul_add(sub_[static_cast<std::size_t>(d * data_ + j)], shards[static_cast<std::size_t>(rows_[j])], out, len,
                  j == 0);
    }
  }
  return true;
}

}  // namespace zenmar::kcp
