// Fuzzes the ping probe classifier and decoder, and the queue's receive
// path, with any bytes: no threads (the timer queue is driven by hand and
// never run), sends go nowhere.
//
// Checks: Decode succeeds exactly for 28 bytes or more; a decoded probe
// re-encodes to the same 28 bytes when its fixed fields hold their only
// valid values; ReceivePkt succeeds for every decodable probe (its pong
// send cannot fail here) and returns the sender id read from it; a ping
// is answered with exactly one pong echoing its identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timer_queue.h"
#include "ping/queue.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  static base::TimerQueue timers(clock, base::TimerQueue::Drive::Manual);
  static std::vector<std::vector<uint8_t>> sent;
  static ping::Queue<std::string> queue(
      [](std::span<const uint8_t> p, const std::string&) -> Result<std::size_t> {
        sent.emplace_back(p.begin(), p.end());
        return p.size();
      },
      timers, logger::Logf());

  std::span<const uint8_t> in(data, size);
  (void)ping::Is(in);
  auto p = ping::Decode(in);
  if (p.has_value() != (size >= ping::kPacketSize)) std::abort();
  if (p && p->lead == 0 && p->kind <= 1 && p->magic == ping::kMagic && p->reserved == 0) {
    auto again = ping::Encode(static_cast<ping::Kind>(p->kind), p->tx, p->sender);
    if (!std::equal(again.begin(), again.end(), data)) std::abort();
  }

  sent.clear();
  auto from = queue.ReceivePkt(Context::background(), in, "fuzz", 1);
  if (from.has_value() != p.has_value()) std::abort();
  if (from && *from != p->sender) std::abort();
  if (p && !p->is_pong()) {
    if (sent.size() != 1) std::abort();
    auto pong = ping::Decode(sent[0]);
    if (!pong || !pong->is_pong() || pong->tx != p->tx || pong->sender != 1) std::abort();
  } else if (!sent.empty()) {
    std::abort();
  }
  return 0;
}
