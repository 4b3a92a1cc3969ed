// The identities of the primitives' own failures, as one error category
// ("zenmar.base"). Compare with is(): `if (is(err, ErrNetClosed())) ...`.
#pragma once

#include <system_error>

#include "base/error.h"

namespace zenmar::base {

enum class Errc {
  chan_closed = 1,  // "channel closed": operation on a closed Chan
  would_block,      // "operation would block": try_send/try_recv found no partner
  net_closed,       // "use of closed network connection": the stream was closed locally
  timeout,          // "i/o timeout": a stream deadline passed
  eof,              // "EOF": the other end finished sending
  closed_pipe,      // "io: read/write on closed pipe": a closed pipe above the stream layer
};

const std::error_category& base_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), base_category()}; }

const Error& ErrChanClosed();
const Error& ErrWouldBlock();
// The closed-connection error: every operation on a Conn after its own
// close() fails with it (also for in-memory pipes).
const Error& ErrNetClosed();
const Error& ErrTimeout();
const Error& ErrEOF();
// "io: read/write on closed pipe": the one identity of an operation on a
// closed higher-layer pipe (a bridge connection in the wrong mode, a KCP
// session or listener after Close, a link with no usable path). Not
// ErrNetClosed: code that stops on a closed stream does not see it unless
// the error wraps both.
const Error& ErrClosedPipe();

}  // namespace zenmar::base

template <>
struct std::is_error_code_enum<zenmar::base::Errc> : std::true_type {};
