// Kernel answers on arbitrary bytes: the message walk of a datagram, the
// attribute walk, and the route netlink record parsers on every payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netlink/genl.h"
#include "netlink/message.h"
#include "netlink/route.h"

using namespace zenmar::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  MessageReader reader(bytes);
  Message m;
  while (reader.next(m)) {
    if (m.payload.size() + kHeaderLen != m.len) __builtin_trap();
    (void)error_code(m);
    (void)parse_link(m.payload);
    (void)parse_addr(m.payload);
    (void)parse_route(m.payload);
    (void)parse_rule(m.payload);
    (void)parse_family_id(m.payload);
    AttrReader attrs(m.payload);
    Attr a;
    while (attrs.next(a)) {
      if (a.nested) (void)parse_attrs(a.value, 64);
      (void)value_string(a.value);
    }
  }
  // The whole input as one payload, too.
  (void)parse_route(bytes);
  (void)parse_rule(bytes);
  // 255 is above every attribute type the agent looks up; a table for all
  // 0x3fff types meant 390 KB made and cleared for every input.
  (void)parse_attrs(bytes, 255);
  return 0;
}
