// Fuzzes the reader of the node's answer to the upgrade request: any bytes,
// delivered in pieces whose sizes come from the input itself, and the
// request builder with the input as header values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/errc.h"
#include "tunnel/upgrade.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the size of each read (1..256), so that heads and bodies
  // split at every place.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::size_t pos = 0;
  tunnel::ReadFn read = [&](std::span<uint8_t> buf) -> Result<std::size_t> {
    if (pos >= in.size()) return base::fail(base::ErrEOF());
    std::size_t n = std::min({chunk, buf.size(), in.size() - pos});
    std::copy_n(in.begin() + static_cast<long>(pos), n, buf.begin());
    pos += n;
    return n;
  };
  auto r = tunnel::ReadUpgradeResponse(read);
  if (r) {
    if (r->status < 100 || r->status > 999) std::abort();
    if (r->body.size() > tunnel::kMaxErrorBody) std::abort();
    // Bytes behind a 101 head were read from the input, and are its tail.
    if (r->rest.size() > pos) std::abort();
    if (!r->rest.empty() && !std::equal(r->rest.begin(), r->rest.end(), in.begin() + static_cast<long>(pos - r->rest.size())))
      std::abort();
  }

  // A header value never adds a line to the request.
  std::string value(in.begin(), in.end());
  tunnel::UpgradeRequest req{"connect", "nodehost", value, 1, value, true};
  if (auto text = tunnel::BuildUpgradeRequest(req)) {
    // Request line, five fields, Upgrade, Connection, quick start, blank.
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\r' && (i + 1 >= text->size() || (*text)[i + 1] != '\n')) std::abort();
      if ((*text)[i] != '\n') continue;
      if (i == 0 || (*text)[i - 1] != '\r') std::abort();
      ++lines;
    }
    if (lines != 10) std::abort();
  }
  return 0;
}
