// Sliding-window replay filter for transport counters (RFC 6479's ring of
// bitmap blocks): counters more than kWindow below the greatest one seen are
// refused, each counter inside the window is accepted once, and moving the
// window forward clears whole 64-bit blocks instead of shifting bits.
//
// Call too_old() before decrypting (cheap refusal, no state change) and
// accept() only after the packet authenticated, so a forged packet never
// moves the window. Thread safety: none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zenmar::wg {

// Reject-After-Messages: 2^64 - 2^13 - 1. No counter at or past it is used.
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);

class ReplayFilter {
 public:
  // 128 blocks of 64 bits; one block is always being recycled, so the
  // guaranteed window is 127 * 64 = 8128 counters (at least 2048 asked
  // for). The room matters: a receiver that takes small packets ahead of
  // its queue of bulk ones moves the window past that whole queue, about
  // 11 MB of full-size packets here.
  static constexpr std::size_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // True when the counter can no longer be accepted (too far behind, or at
  // or past the message limit). A duplicate inside the window is not "too
  // old": accept() refuses it.
  bool too_old(uint64_t counter) const;
  // Records the counter; false when it was seen or is too old.
  bool accept(uint64_t counter);
  void reset();

 private:
  std::array<uint64_t, kBlocks> bitmap_{};
  uint64_t last_ = 0;    // greatest counter accepted (valid when any_)
  bool any_ = false;
};

}  // namespace zenmar::wg
