#include "tunnel/upgrade.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/errc.h"
#include "base/format.h"
#include "settings/build_settings.h"

namespace zenmar::tunnel {

namespace http = boost::beast::http;

Result<std::string> BuildUpgradeRequest(const UpgradeRequest& req) {
  struct Field {
    const char* name;
    const std::string& value;
  };
  const std::string session = std::to_string(req.session);
  const std::string version = settings::kVersion;  // the project version
  const Field fields[] = {
      {"Host", req.host},       {"Authorization", req.token}, {"Session", session},
      {"X-Echo", req.echo},     {"X-Version", version},
  };
  for (const auto& f : fields) {
    for (unsigned char ch : f.value) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
        return base::fail(errorf("net/http: invalid header field value for %q", f.name));
    }
  }
  for (unsigned char ch : req.method) {
    if (!std::isalnum(ch)) return base::fail(errorf("invalid upgrade method %q", req.method));
  }
  std::string out = "GET /connection?method=" + req.method + " HTTP/1.1\r\n";
  for (const auto& f : fields) out += std::string(f.name) + ": " + f.value + "\r\n";
  out += "Upgrade: zenmar\r\nConnection: Upgrade\r\n";
  if (req.quick_start) out += "X-Zenmar-Quick-Start: 1\r\n";
  out += "\r\n";
  return out;
}

namespace {

// A Beast SyncReadStream over ReadFn. Our own read errors are kept aside and
// given back unchanged; Beast sees a generic error for them.
class Source {
 public:
  explicit Source(const ReadFn& read) : read_(read) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = read_(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        if (is(n.error(), base::ErrEOF()) && n.error().wrapped().empty()) {
          ec = boost::asio::error::eof;
        } else {
          err = n.error();
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        }
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<Error> err;

 private:
  const ReadFn& read_;
};

}  // namespace

Result<UpgradeResponse> ReadUpgradeResponse(const ReadFn& read) {
  Source src(read);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(kMaxErrorBody);
  parser.eager(true);

  boost::system::error_code ec;
  http::read_header(src, buf, parser, ec);
  if (ec) {
    if (src.err) return base::fail(*src.err);
    if (ec == http::error::end_of_stream) return base::fail(base::ErrEOF());
    if (ec == http::error::partial_message) return base::fail(errorf("unexpected %w", base::ErrEOF()));
    return base::fail(errorf("malformed HTTP response: %s", ec.message()));
  }
  UpgradeResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  // The parser takes any three digits; HTTP status codes start at 100.
  if (out.status < 100) return base::fail(errorf("malformed HTTP response: bad status code %d", out.status));
  if (out.status == 101) {
    auto data = buf.data();
    const auto* p = static_cast<const uint8_t*>(data.data());
    out.rest.assign(p, p + data.size());
    return out;
  }
  if (!parser.is_done()) {
    // Whatever arrives up to the end, the limit or a failure: the body is
    // only there to be shown.
    http::read(src, buf, parser, ec);
  }
  out.body = parser.get().body();
  return out;
}

}  // namespace zenmar::tunnel
