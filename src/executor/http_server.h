// A small synchronous HTTP/1.1 server over base::Conn (Boost.Beast parser
// and serializer): serves the streams a Listener hands out, one request
// after the other on each (keep-alive), with one handler.
//
// Request bodies are read whole, up to kMaxRequestBody bytes, before the
// handler runs, except for the requests a StreamBody predicate picks: their
// handler pulls the body with ResponseWriter::ReadBody() in pieces of its
// own size, with no limit (a WebDAV PUT goes to disk that way). "Expect:
// 100-continue" is answered before any of the body is read. A request Beast cannot
// parse is answered 400 and ends the stream; a handler that does not say
// how long its body is (no Content-Length) ends the stream after the answer.
//
// Thread safety: ServeHTTP runs on the caller's thread and starts no task.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "executor/listener.h"

namespace zenmar::executor {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
// Picks the requests whose body the handler reads itself (ReadBody).
using StreamBody = std::function<bool(const http::request_header<>& head)>;

// 16 MiB: the largest request body kept in memory (CGI input).
inline constexpr std::size_t kMaxRequestBody = 16 << 20;

// How a handler answers: either Reply() once, or WriteHeader() once and
// then Write() for the body.
class ResponseWriter {
 public:
  ResponseWriter(const Context& ctx, base::Conn& conn, const Request& req);

  // Sends status, headers (Content-Length included when the body's length
  // is known) and nothing else. HEAD answers never carry a body: Write()
  // then discards.
  Status WriteHeader(http::response<http::empty_body>& res);
  Status Write(std::span<const uint8_t> data);
  // A whole answer with a text body.
  Status Reply(http::status status, std::string_view content_type, std::string_view body);

  // The next piece of a streamed request body (see StreamBody); 0 once it
  // has all been read, and always 0 for a body that was read whole (it is
  // in the request).
  Result<std::size_t> ReadBody(std::span<uint8_t> buf);
  // Used by the server: where ReadBody() takes its bytes from.
  void SetBodyReader(std::function<Result<std::size_t>(std::span<uint8_t>)> reader) { body_ = std::move(reader); }

  bool header_sent() const { return sent_; }
  // False once the stream cannot carry another request.
  bool keep_alive() const { return keep_alive_ && ok_; }
  // Makes the server end the stream after this answer.
  void close_after() { keep_alive_ = false; }

 private:
  const Context& ctx_;
  base::Conn& conn_;
  const Request& req_;
  bool sent_ = false, ok_ = true, keep_alive_, head_;
  std::function<Result<std::size_t>(std::span<uint8_t>)> body_;
};

using Handler = std::function<void(const Request& req, ResponseWriter& w)>;

// Serves every stream the listener hands out until Accept() fails, then
// returns. Ends early when ctx ends (its blocked reads fail).
void ServeHTTP(const Context& ctx, Listener& listener, const Handler& handler, const StreamBody& stream_body = {});

// Serves one stream until the client stops, an error, or ctx ends.
void ServeConn(const Context& ctx, base::Conn& conn, const Handler& handler, const StreamBody& stream_body = {});

// "404 page not found\n" as text/plain, the standard not-found answer.
Status NotFound(ResponseWriter& w);

}  // namespace zenmar::executor
