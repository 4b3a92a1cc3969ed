// Fuzzes the STUN classifier and both parsers with any bytes.
//
// Checks: a parser accepts only what Is() accepts; an accepted response
// carries a valid address, and either parser returns the datagram's
// identifier; Request() over identifiers taken from the input round-trips
// through ParseBindingRequest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/stun.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const bool is = stun::Is(in);

  if (auto res = stun::ParseResponse(in)) {
    if (!is || !res->addr.is_valid()) std::abort();
    if (!std::equal(res->tx.begin(), res->tx.end(), in.begin() + 8)) std::abort();
  }
  if (auto tx = stun::ParseBindingRequest(in)) {
    if (!is || !std::equal(tx->begin(), tx->end(), in.begin() + 8)) std::abort();
  }

  if (size >= 12) {
    stun::TxID tx;
    std::copy_n(data, 12, tx.begin());
    auto req = stun::Request(tx);
    auto back = stun::ParseBindingRequest(req);
    if (!back || *back != tx) std::abort();
  }
  return 0;
}
