/*
 * Defines the zenmar.base error category and one sentinel Error per Errc value. Each sentinel is a
 * function-local static, so every call returns the same object, and is() matches it, wrapped or
 * not, by its code in this category.
 */
#include "base/errc.h"

namespace zenmar::base {

namespace {
class BaseCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zenmar.base"; }
  std::string message(int code) const override {
    // Values outside the enum, such as 0, fall out of the switch to "unknown error".
    switch (static_cast<Errc>(code)) {
      case Errc::chan_closed: return "channel closed";
      case Errc::would_block: return "operation would block";
      case Errc::net_closed: return "use of closed network connection";
      case Errc::timeout: return "i/o timeout";
      case Errc::eof: return "EOF";
      case Errc::closed_pipe: return "io: read/write on closed pipe";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& base_category() {
  // Only one instance exists: std::error_category compares by address, so codes made here are
  // equal only when they share it.
  static const BaseCategory category;
  return category;
}

const Error& ErrChanClosed() {
  static const Error err(make_error_code(Errc::chan_closed));
  return err;
}
const Error& ErrWouldBlock() {
  static const Error err(make_error_code(Errc::would_block));
  return err;
}
const Error& ErrNetClosed() {
  static const Error err(make_error_code(Errc::net_closed));
  return err;
}
const Error& ErrTimeout() {
  static const Error err(make_error_code(Errc::timeout));
  return err;
}
const Error& ErrEOF() {
  static const Error err(make_error_code(Errc::eof));
  return err;
}
const Error& ErrClosedPipe() {
  static const Error err(make_error_code(Errc::closed_pipe));
  return err;
}

}  // namespace zenmar::base
