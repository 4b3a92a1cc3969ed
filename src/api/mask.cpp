/*
 * Parses an answer as JSON, replaces text values under the given keys at any depth with "***", and
 * serialises the result for the log. A body that is not JSON is replaced by its length.
 */
#include "api/mask.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace zenmar::api {

namespace {

// A secret key whose value is not text (such as "code":0) is searched further, so only text values
// are replaced; arrays are searched item by item.
void mask(nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      bool secret = false;
      for (auto key : keys) secret = secret || it.key() == key;
      if (secret && it->is_string()) {
        *it = "***";
      } else {
        mask(*it, keys);
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) mask(item, keys);
  }
}

}  // namespace

std::string MaskJSON(std::string_view body, std::initializer_list<std::string_view> keys) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Unparseable input is never echoed, not even in part; only its size is given.
  if (doc.is_discarded()) return base::sprintf("(%d bytes, not JSON, withheld)", body.size());
  mask(doc, keys);
  // The replace handler keeps invalid UTF-8 in a text from throwing during dump. nlohmann::json
  // stores objects in a std::map, so keys come out sorted.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zenmar::api
