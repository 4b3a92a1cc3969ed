/*
 * Serves HTTP/1.x over a base::Conn with Boost.Beast's synchronous parser and serializer.
 * BeastStream adapts the connection to Beast's stream interface and keeps the connection's own
 * error in err, so callers can report that error instead of Beast's generic one. ServeConn loops
 * over the requests on one connection: it reads the header, then either lets the handler stream
 * the body (when stream_body accepts it) or buffers it up to kMaxRequestBody. It answers Expect:
 * 100-continue, calls the handler with a ResponseWriter, and sends a 500 if the handler wrote no
 * header. ServeHTTP serves accepted connections one after another on the calling thread.
 */
#include "executor/http_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "base/errc.h"

namespace zenmar::executor {

namespace {

// Beast's SyncReadStream / SyncWriteStream over a base::Conn. Our own
// errors are kept aside; Beast sees eof or a generic I/O error.
class BeastStream {
 public:
  // Holds references only, so the context and connection must outlive the stream.
  BeastStream(const Context& ctx, base::Conn& conn) : ctx_(ctx), conn_(conn) {}

  // Fills just the first non-empty buffer with one connection read; a short read is allowed here.
  // End of stream maps to asio eof, so Beast can report end_of_stream. Any other error is saved in
  // err and surfaced as io_error.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.read(ctx_, std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        if (is(n.error(), base::ErrEOF())) {
          ec = boost::asio::error::eof;
        } else {
          err = n.error();
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        }
        return 0;
      }
      return *n;
    }
    // Every buffer was empty: 0 bytes with no error.
    return 0;
  }
  // Throwing overload required by Beast's stream interface.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes each buffer in order and counts each successful write as complete. On failure it
  // returns the bytes of the earlier buffers and saves the connection's error in err.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto st = conn_.write(ctx_, std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size())); !st) {
        err = st.error();
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Set by the most recent failing read or write; nothing in this class clears it.
  std::optional<Error> err;

 private:
  const Context& ctx_;
  base::Conn& conn_;
};

// 64 KiB of request line and headers.
constexpr std::uint32_t kMaxHeader = 64 * 1024;
// What is left of a streamed body the handler did not read is skipped up
// to this much to keep the stream for the next request; past it the
// stream ends after the answer.
constexpr std::size_t kMaxSkippedBody = 256 * 1024;

// Sends an HTTP/1.1 text reply marked Connection: close. Write errors are ignored because the
// caller ends the connection right after.
void reply_and_close(const Context& ctx, base::Conn& conn, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  BeastStream s(ctx, conn);
  boost::system::error_code ec;
  http::write(s, res, ec);
}

}  // namespace

// Keep-alive starts from the request; HEAD suppresses body bytes.
ResponseWriter::ResponseWriter(const Context& ctx, base::Conn& conn, const Request& req)
    : ctx_(ctx), conn_(conn), req_(req), keep_alive_(req.keep_alive()), head_(req.method() == http::verb::head) {}

// The header can be written only once; its version follows the request.
Status ResponseWriter::WriteHeader(http::response<http::empty_body>& res) {
  if (sent_) return base::fail(Error("http: header already written"));
  sent_ = true;
  res.version(req_.version());
  // Without a length the end of the body is the end of the stream; 204
  // and 304 never have a body.
  if (res.find(http::field::content_length) == res.end() && res.result() != http::status::no_content &&
      res.result() != http::status::not_modified)
    keep_alive_ = false;
  // Sets the Connection header to match keep_alive_: a 200 with no Content-Length closes the
  // connection after its body.
  res.keep_alive(keep_alive_);
  http::response_serializer<http::empty_body> sr{res};
  BeastStream s(ctx_, conn_);
  boost::system::error_code ec;
  http::write_header(s, sr, ec);
  if (ec) {
    // A failed header write marks the writer as failed.
    ok_ = false;
    return base::fail(s.err ? *s.err : Error(ec.message()));
  }
  return base::ok();
}

// Body bytes go straight to the connection without chunking, so they must match the Content-Length
// or rely on the connection closing. For HEAD they are dropped but reported as written.
Status ResponseWriter::Write(std::span<const uint8_t> data) {
  if (!sent_) return base::fail(Error("http: body before header"));
  if (head_ || data.empty()) return base::ok();
  auto st = conn_.write(ctx_, data);
  if (!st) ok_ = false;
  return st;
}

// Sets Content-Length from the body, so a keep-alive connection can carry the next request.
Status ResponseWriter::Reply(http::status status, std::string_view content_type, std::string_view body) {
  http::response<http::empty_body> res{status, req_.version()};
  res.set(http::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.content_length(body.size());
  if (auto st = WriteHeader(res); !st) return st;
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// With no body reader set, which is the buffered case, it returns 0, meaning no more body.
Result<std::size_t> ResponseWriter::ReadBody(std::span<uint8_t> buf) {
  if (!body_) return std::size_t{0};
  auto n = body_(buf);
  if (!n) ok_ = false;  // the stream is out of step: no next request on it
  return n;
}

Status NotFound(ResponseWriter& w) { return w.Reply(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"); }

// One stream and one flat_buffer serve every request on the connection, so bytes read past one
// request stay for the next.
void ServeConn(const Context& ctx, base::Conn& conn, const Handler& handler, const StreamBody& stream_body) {
  BeastStream stream(ctx, conn);
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    // The body's limit depends on who reads it (below).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      // A clean end of stream or a connection error ends quietly; anything else is a malformed
      // header and gets a 400.
      if (ec == http::error::end_of_stream || stream.err) return;  // the client is gone or finished
      reply_and_close(ctx, conn, http::status::bad_request, "400 Bad Request");
      return;
    }
    const auto& head = parser.get();
    // Streamed only when a body remains and stream_body accepts the header, so a request without a
    // body is never streamed.
    const bool streamed = !parser.is_done() && stream_body && stream_body(head.base());
    if (!streamed) {
      // A declared length over the limit is refused before any body is read.
      if (parser.content_length() && *parser.content_length() > kMaxRequestBody) {
        reply_and_close(ctx, conn, http::status::payload_too_large, "413 Request Entity Too Large");
        return;
      }
      parser.body_limit(kMaxRequestBody);  // chunked bodies are counted as they come
    }
    // Sent only after the size check, so an oversized request gets a 413 rather than a 100
    // Continue.
    if (head.version() >= 11 && boost::beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) return;
    }
    if (streamed) {
      // The handler reads the body itself, through a parser that fills
      // the handler's buffer directly.
      http::request_parser<http::buffer_body> body_parser{std::move(parser)};
      body_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      Request req(body_parser.get().base());
      bool failed = false;
      // Points the body at out and parses into it. need_buffer only means out is full. The result
      // is the bytes filled: with a 65,536-byte out and 1,000 left unfilled, it returns 64,536.
      // After one failure, every later call fails.
      auto read_body = [&](std::span<uint8_t> out) -> Result<std::size_t> {
        if (failed) return base::fail(Error("http: request body unreadable"));
        if (body_parser.is_done() || out.empty()) return std::size_t{0};
        auto& body = body_parser.get().body();
        body.data = out.data();
        body.size = out.size();
        boost::system::error_code rec;
        http::read(stream, buf, body_parser, rec);
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          failed = true;
          return base::fail(stream.err ? *stream.err : Error("http: request body: " + rec.message()));
        }
        return out.size() - body.size;
      };
      ResponseWriter w(ctx, conn, req);
      w.SetBodyReader(read_body);
      handler(req, w);
      // Whatever the handler left unread is skipped, a little of it.
      std::vector<uint8_t> scratch;
      // Continues while skipped is at most kMaxSkippedBody. For 300 KiB left unread, four 64 KiB
      // reads reach 256 KiB, which is still within the limit, and a fifth read takes the last 44
      // KiB.
      for (std::size_t skipped = 0; !failed && !body_parser.is_done() && skipped <= kMaxSkippedBody;) {
        scratch.resize(64 * 1024);
        auto n = read_body(scratch);
        if (!n || *n == 0) break;
        skipped += *n;
      }
      // A body still unread means the stream is out of step, so the connection closes after this
      // answer.
      if (!body_parser.is_done()) w.close_after();
      if (!w.header_sent()) {
        (void)w.Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      }
      // Stops after a body failure, a non-keep-alive answer or a cancelled context.
      if (failed || !w.keep_alive() || ctx.done()) break;
      continue;
    }
    // The buffered path reads the rest of the body under kMaxRequestBody; exceeding that limit
    // becomes a 413.
    if (!parser.is_done()) http::read(stream, buf, parser, ec);
    if (ec) {
      if (stream.err) return;
      const bool too_large = ec == http::error::body_limit;
      reply_and_close(ctx, conn, too_large ? http::status::payload_too_large : http::status::bad_request,
                      too_large ? "413 Request Entity Too Large" : "400 Bad Request");
      return;
    }
    Request req = parser.release();
    ResponseWriter w(ctx, conn, req);
    handler(req, w);
    if (!w.header_sent()) {
      (void)w.Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    }
    if (!w.keep_alive() || ctx.done()) break;
  }
  (void)conn.close_write();
}

// Serves one connection at a time to completion and returns when Accept fails.
void ServeHTTP(const Context& ctx, Listener& listener, const Handler& handler, const StreamBody& stream_body) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) return;
    ServeConn(ctx, **conn, handler, stream_body);
  }
}

}  // namespace zenmar::executor
