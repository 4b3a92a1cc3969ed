/*
 * Both members lock the mutex and clear the one stored pointer, so at most one Accept() call
 * returns the stream and every later one fails.
 */
#include "executor/listener.h"

namespace zenmar::executor {

const Error& ErrListenerClosed() {
  static const Error* err = new Error("listener closed");
  return *err;
}

Result<base::Conn*> Listener::Accept() {
  std::lock_guard lock(mu_);
  if (!stream_) return base::fail(ErrListenerClosed());
  return std::exchange(stream_, nullptr);
}

Status Listener::Close() {
  std::lock_guard lock(mu_);
  stream_ = nullptr;
  return base::ok();
}

}  // namespace zenmar::executor
