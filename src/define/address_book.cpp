/*
 * Converts an address book entry to and from its "<type>|<ip:port>" text and uses that text as the
 * entry's JSON form. MarshalText and UnmarshalText also serve the generic map code in
 * define/json.h, which calls them through key_text and parse_key, so an entry can be a map key
 * too.
 */
#include "define/address_book.h"

#include <charconv>

#include "base/format.h"

namespace zenmar::define {

std::string AddressBook::MarshalText() const {
  return base::sprintf("%d|%s", static_cast<unsigned>(Type), Addr.String());
}

Status AddressBook::UnmarshalText(std::string_view text) {
  auto bar = text.find('|');
  if (bar == std::string_view::npos) return base::fail(Error("parse address book fail"));
  std::string_view number = text.substr(0, bar);
  // Decimal with an optional sign, 64-bit range; the low 8 bits are kept.
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  auto [p, ec] = std::from_chars(first, last, value);
  // The range error is reported only when every character was a digit, so "99999999999999999999|…"
  // gives the range error and "9x|…" gives invalid syntax.
  if (ec == std::errc::result_out_of_range && p == last)
    return base::fail(errorf("strconv.Atoi: parsing %q: value out of range", number));
  // Rejects an empty number, trailing characters and a '-' after an explicit '+', such as "+-1".
  if (ec != std::errc() || p != last || first == last || (first != number.data() && *first == '-'))
    return base::fail(errorf("strconv.Atoi: parsing %q: invalid syntax", number));
  Type = static_cast<AddressType>(static_cast<uint8_t>(value));
  auto addr = netip::AddrPort::parse(text.substr(bar + 1));
  Addr = addr ? *addr : netip::AddrPort();
  return base::ok();
}

Result<AddressBook> AddressBook::parse(std::string_view text) {
  AddressBook ab;
  if (auto st = ab.UnmarshalText(text); !st) return base::fail(st.error());
  return ab;
}

void to_json(Json& j, const AddressBook& v) { j = v.MarshalText(); }

void from_json(const Json& j, AddressBook& v) {
  // Null leaves the entry unchanged, like the other text-form values.
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "define.AddressBook");
  if (auto st = v.UnmarshalText(j.get_ref<const std::string&>()); !st) throw DecodeError(st.error().text());
}

}  // namespace zenmar::define
