/*
 * Implements the RFC 6479 style window. too_old refuses counters at or past the message limit, and
 * counters more than kWindow below last_. accept moves the window forward by zeroing whole blocks,
 * then sets the counter's bit, refusing it if the bit was already set.
 */
#include "wg/replay.h"

namespace zenmar::wg {

bool ReplayFilter::too_old(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return true;
  return any_ && counter < last_ && last_ - counter > kWindow;
}

bool ReplayFilter::accept(uint64_t counter) {
  if (too_old(counter)) return false;
  uint64_t block = counter >> 6;
  if (!any_ || counter > last_) {
    uint64_t current = any_ ? last_ >> 6 : 0;
    // The cleared span is capped at kBlocks, so a jump of any size clears each block at most once,
    // and first use clears all of them. Example: last_ 130 (block 2) and counter 200 (block 3)
    // give diff 1, and only block 3 is cleared.
    uint64_t diff = any_ ? block - current : kBlocks;
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = 1; i <= diff; ++i) bitmap_[(current + i) & (kBlocks - 1)] = 0;
    if (!any_) bitmap_[block & (kBlocks - 1)] = 0;
    last_ = counter;
    any_ = true;
  }
  uint64_t& word = bitmap_[block & (kBlocks - 1)];
  uint64_t bit = uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::reset() {
  bitmap_ = {};
  last_ = 0;
  any_ = false;
}

}  // namespace zenmar::wg
