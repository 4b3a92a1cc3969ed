// Masking of secrets in answers before they are logged.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zenmar::api {

// The JSON text `body` with every text value under one of `keys` (at any
// depth) replaced by "***". A body that is not JSON cannot be masked
// reliably and is replaced by a note of its size.
std::string MaskJSON(std::string_view body, std::initializer_list<std::string_view> keys);

}  // namespace zenmar::api
