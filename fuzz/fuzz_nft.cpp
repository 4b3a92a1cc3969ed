// nf_tables answers on arbitrary bytes: the table, chain and rule parsers
// (rule expressions nest four levels deep) on every message of a datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netlink/message.h"
#include "netlink/nftables.h"

using namespace zenmar::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  // The whole input as one payload, and as a datagram of messages.
  (void)parse_nft_rule(bytes);
  MessageReader reader(bytes);
  Message m;
  while (reader.next(m)) {
    (void)parse_nft_table(m.payload);
    (void)parse_nft_chain(m.payload);
    if (auto r = parse_nft_rule(m.payload)) {
      for (const auto& e : r->exprs)
        if (e.verdict_chain.size() > m.payload.size()) __builtin_trap();
    }
  }
  return 0;
}
