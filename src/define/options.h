// A map from text to text carried with a forward rule ("scheme": "ftp").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "define/json.h"

namespace zenmar::define {

struct Options {
  std::map<std::string, std::string, std::less<>> values;

  // The value, or "" when the key is absent.
  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value) { values.insert_or_assign(std::move(key), std::move(value)); }

  bool operator==(const Options&) const = default;
};

void to_json(Json& j, const Options& v);
void from_json(const Json& j, Options& v);

}  // namespace zenmar::define
