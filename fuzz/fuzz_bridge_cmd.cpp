// Fuzzes command parsing, fed directly: DecodeCmd of any bytes (it must
// split at the first ":" and EncodeCmd must give the same bytes back), and
// the input as the reply payload of the command "ping", parsed as a
// requester parses it: a result only for "r$ping:...", the error text for
// "e$ping:...", a failure otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "bridge/command.h"
#include "bridge/log.h"

using namespace zenmar;

namespace {
bool StartsWith(std::span<const uint8_t> in, std::string_view head) {
  return in.size() >= head.size() && std::equal(head.begin(), head.end(), in.begin());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logs::Discard());
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);

  auto c = bridge::DecodeCmd(in);
  if (c) {
    if (c->name.find(':') != std::string_view::npos) std::abort();
    if (c->name.size() + 1 + c->data.size() != size) std::abort();
    auto again = bridge::EncodeCmd(c->name, c->data);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  } else if (std::find(in.begin(), in.end(), uint8_t{':'}) != in.end()) {
    std::abort();
  }

  auto got = bridge::ParseReply("ping", in);
  const auto rest = in.subspan(std::min<std::size_t>(size, 7));
  if (StartsWith(in, "r$ping:")) {
    if (!got || !std::equal(got->begin(), got->end(), rest.begin(), rest.end())) std::abort();
  } else if (got) {
    std::abort();
  } else if (StartsWith(in, "e$ping:")) {
    if (got.error().text() != std::string(rest.begin(), rest.end())) std::abort();
  }

  // A reply names its own command: parsing against that name succeeds
  // exactly for the "r" kind.
  if (c && c->name.size() >= 2 && c->name[1] == '$') {
    auto own = bridge::ParseReply(c->name.substr(2), in);
    if (own.has_value() != (c->name[0] == 'r')) std::abort();
  }
  return 0;
}
