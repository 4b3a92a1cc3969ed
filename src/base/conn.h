// Conn: a bidirectional byte stream (TCP, in-memory pipe; TLS elsewhere).
//
// Results of read():
//   n > 0            bytes read (never more than the buffer)
//   0                only for an empty buffer
//   ErrEOF()         the other end finished sending (end of stream)
//   ErrTimeout()     the read deadline passed
//   ErrNetClosed()   this end was closed (before or during the read)
//   the context's error when the context ended first
//   errno errors     as the system reports them ("connection reset by peer")
// write() writes every byte or fails with the same kinds of errors (bytes
// already handed over before a failure are not reported).
//
// Deadlines are absolute steady-clock times; kNoDeadline (the zero time)
// removes one. A new deadline also applies to an operation already blocked.
// close() is idempotent and unblocks every blocked operation on this end.
//
// Thread safety: one reader and one writer may work at the same time, and
// close()/deadline setters may be called from any thread. Concurrent reads
// (or writes) are serialized: each write() is contiguous in the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errc.h"
#include "base/error.h"

namespace zenmar::base {

class Conn {
 public:
  using time_point = Context::Clock::time_point;
  static constexpr time_point kNoDeadline{};

  virtual ~Conn() = default;

  virtual Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual Status write(const Context& ctx, std::span<const uint8_t> data) = 0;
  // Without a context: bounded only by deadlines and close().
  Result<std::size_t> read(std::span<uint8_t> buf);
  Status write(std::span<const uint8_t> data);

  virtual Status close() = 0;
  // Ends the sending direction: the other end reads ErrEOF(), this end can
  // still read.
  virtual Status close_write() = 0;

  virtual void set_read_deadline(time_point t) = 0;
  virtual void set_write_deadline(time_point t) = 0;
  void set_deadline(time_point t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }

  // "ip:port" ("[ip6]:port" for IPv6); "pipe" for in-memory pipes.
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
  // The socket, for socket options; -1 when there is none.
  virtual int native_handle() const { return -1; }
};

// Reads exactly buf.size() bytes. A stream ending part-way fails with an
// error wrapping ErrEOF() ("unexpected EOF").
Status read_full(const Context& ctx, Conn& conn, std::span<uint8_t> buf);

// Called with the new socket before it connects (socket options such as
// SO_MARK or SO_BINDTODEVICE); a failure abandons that address.
using SocketControl = std::function<Status(int fd)>;

// Resolves host (name or literal) and connects to the first address that
// answers, each attempt bounded by `timeout` (zero: no bound but ctx).
// Fails with an error wrapping ErrTimeout() when the time ran out. Name
// resolution itself cannot be interrupted.
Result<std::unique_ptr<Conn>> dial_tcp(const Context& ctx, const std::string& host, uint16_t port,
                                       std::chrono::milliseconds timeout, const SocketControl& control = {});

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Waits for the next connection; ErrNetClosed() once close() was called.
  virtual Result<std::unique_ptr<Conn>> accept(const Context& ctx) = 0;
  // Idempotent; unblocks a blocked accept().
  virtual void close() = 0;
  virtual std::string address() const = 0;
  virtual uint16_t port() const = 0;
};

// Listens on a literal address ("127.0.0.1", "::1", "0.0.0.0"); port 0
// lets the system choose (see port()).
Result<std::unique_ptr<TcpListener>> listen_tcp(const std::string& host, uint16_t port);

// Two connected in-memory ends (Go's net.Pipe): synchronous, no buffering:
// a write returns once the other end has read all of it (possibly over
// several reads). Closing one end makes the other end read ErrEOF() and
// fail writes with a "broken pipe" errno error (EPIPE).
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> pipe();

}  // namespace zenmar::base

namespace zenmar {
using base::Conn;
}  // namespace zenmar
