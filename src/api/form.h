// URL-encoded forms and the small text helpers of request building.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zenmar::api {

// Escapes a text for a query or form value: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte becomes "%XX" (upper case).
std::string QueryEscape(std::string_view text);

// "k1=v1&k2=v2" with the keys in sorted (byte) order, as the control
// service expects: "password" before "username", "name" before "peer_id".
std::string EncodeForm(const std::map<std::string, std::string>& values);

// base with its trailing "/" removed, "/", then path with its leading "/"
// removed: exactly one "/" between the two.
std::string JoinURL(std::string_view base, std::string_view path);

}  // namespace zenmar::api
