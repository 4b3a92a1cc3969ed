// A parsed URL (the generic syntax of RFC 3986). Its JSON form is the URL text as
// given; decoding fails on a malformed URL. Any scheme is accepted, and the
// authority may be empty ("file:///srv/share").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "define/json.h"

namespace zenmar::define {

struct URL {
  std::string Scheme;    // lower case, "tcp"
  std::string User;      // decoded user name
  std::string Password;  // decoded password
  bool HasPassword = false;  // a password was given, even an empty one
  std::string Hostname;  // host without brackets or port, "fd00::1"
  std::string Port;      // decimal port text, "" when none was given
  std::string Host;      // host and port as written in the authority, "[fd00::1]:80"
  std::string Path;      // decoded path, "/srv/share"
  std::string RawQuery;  // query without "?", still encoded
  std::string Fragment;  // decoded fragment
  std::string Text;      // the whole URL as parsed

  // "" gives the empty URL.
  static Result<URL> parse(std::string_view text);
  std::string String() const { return Text; }
  std::string MarshalText() const { return Text; }
  Status UnmarshalText(std::string_view text);
  bool empty() const { return Text.empty(); }

  bool operator==(const URL& other) const { return Text == other.Text; }
};

void to_json(Json& j, const URL& v);
void from_json(const Json& j, URL& v);

}  // namespace zenmar::define
