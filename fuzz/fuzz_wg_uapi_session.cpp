// The configuration socket's framing: any byte stream, cut into chunks at
// places chosen by the input, must give the same answers as the same
// stream fed whole, and every answer must end with an errno line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "wg/uapi.h"
#include "wg/uapi_server.h"

namespace {

using namespace zenmar;

struct Run {
  std::string answers;
  bool open = true;
};

Run run(std::string_view stream, std::string_view cuts) {
  static base::FakeClock clock;
  wg::Device dev(clock);
  wg::UapiHandlers handlers{[&dev](std::string_view body) { return wg::uapi_set(dev, body); },
                            [&dev] { return wg::uapi_get(dev); }};
  wg::UapiSession session(handlers);
  Run r;
  std::size_t i = 0;
  while (!stream.empty() && r.open) {
    std::size_t n = cuts.empty() ? stream.size() : std::size_t(uint8_t(cuts[i++ % cuts.size()])) + 1;
    n = std::min(n, stream.size());
    r.open = session.feed(stream.substr(0, n), &r.answers);
    stream.remove_prefix(n);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first up to 8 bytes choose the chunk sizes; the rest is the stream.
  std::size_t ncuts = size ? std::min<std::size_t>(data[0] % 9, size - 1) : 0;
  std::string_view cuts(reinterpret_cast<const char*>(data) + (size ? 1 : 0), ncuts);
  std::string_view stream(reinterpret_cast<const char*>(data) + (size ? 1 : 0) + ncuts,
                          size ? size - 1 - ncuts : 0);
  Run whole = run(stream, {});
  Run chunked = run(stream, cuts);
  if (whole.answers != chunked.answers || whole.open != chunked.open) __builtin_trap();
  if (!whole.answers.empty() && whole.answers.rfind("errno=", whole.answers.size() - 1) == std::string::npos)
    __builtin_trap();
  if (!whole.answers.empty() && !std::string_view(whole.answers).ends_with("\n\n")) __builtin_trap();
  return 0;
}
