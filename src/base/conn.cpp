/*
 * Gives Conn's context-free read and write a background context that is never cancelled, and
 * implements read_full as a loop over Conn::read.
 */
#include "base/conn.h"

#include "base/format.h"

namespace zenmar::base {

namespace {
// Never cancelled: stands in for "no context".
const Context& no_context() {
  static const Context* ctx = new Context(Context::background());
  return *ctx;
}
}  // namespace

Result<std::size_t> Conn::read(std::span<uint8_t> buf) { return read(no_context(), buf); }

Status Conn::write(std::span<const uint8_t> data) { return write(no_context(), data); }

Status read_full(const Context& ctx, Conn& conn, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.read(ctx, buf.subspan(got));
    if (!n) {
      // An EOF after some bytes comes back wrapped as "unexpected EOF"; an EOF before any byte
      // comes back as it is.
      if (got > 0 && is(n.error(), ErrEOF())) return fail(errorf("unexpected %w", n.error()));
      return fail(n.error());
    }
    got += *n;
  }
  return ok();
}

}  // namespace zenmar::base
