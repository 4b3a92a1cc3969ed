/*
 * Gives Options and ForwardRule their JSON forms. A rule's String() is the compact JSON text that
 * encode produces.
 */
#include "define/forward_rule.h"

namespace zenmar::define {

std::string Options::Get(std::string_view key) const {
  auto it = values.find(key);
  // An absent key and a key with an empty value both give "".
  return it == values.end() ? std::string() : it->second;
}

// The values container is written and read with the generic rules, so its keys come out sorted as
// texts.
void to_json(Json& j, const Options& v) { j = write_json(v.values); }
void from_json(const Json& j, Options& v) { read_json(j, v.values); }

std::string ForwardRule::String() const { return encode(*this); }

void to_json(Json& j, const ForwardRule& v) {
  j = Json::object();
  j["from"] = write_json(v.From);
  j["to"] = write_json(v.To);
  j["src"] = write_json(v.Src);
  j["dst"] = write_json(v.Dst);
  j["options"] = write_json(v.Options);
}

void from_json(const Json& j, ForwardRule& v) {
  ObjectReader r(j, "define.ForwardRule");
  r.field("from", v.From);
  r.field("to", v.To);
  r.field("src", v.Src);
  r.field("dst", v.Dst);
  r.field("options", v.Options);
}

}  // namespace zenmar::define
