// A listener that offers exactly one already-open stream to a server.
//
// The first Accept() hands the stream out; every later Accept(), and any
// Accept() after Close(), fails with ErrListenerClosed(). A server's accept
// loop therefore ends right after its one stream was served, so a finished
// pipe request leaves no task waiting for a second stream. Nothing blocks:
// the stream is there from the start, so no offering task is needed.
//
// The stream is borrowed: it must outlive the server that serves it (the
// serve function owns both for the duration of one call).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace zenmar::executor {

// "listener closed"
const Error& ErrListenerClosed();

class Listener {
 public:
  explicit Listener(base::Conn& stream) : stream_(&stream) {}

  Result<base::Conn*> Accept();
  // Idempotent; always succeeds.
  Status Close();
  // There is no address behind a handed-over stream.
  std::string Addr() const { return ""; }

 private:
  std::mutex mu_;
  base::Conn* stream_;  // null once taken or closed
};

}  // namespace zenmar::executor
