// A stream that first returns bytes already read from it, then reads on.
//
// A reader that parses a head (an HTTP upgrade, say) often takes more bytes
// off the stream than the head holds; the rest belongs to whoever takes the
// stream over next.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/conn.h"

namespace zenmar::base {

// Returns `inner` itself when `prefix` is empty.
std::unique_ptr<Conn> WithPrefix(std::unique_ptr<Conn> inner, std::vector<uint8_t> prefix);

}  // namespace zenmar::base
