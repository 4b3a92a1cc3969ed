#include "cmd/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zenmar::cmd {

namespace {

constexpr int kCtrlC = 0x03;
constexpr int kCtrlD = 0x04;
constexpr int kBackspace = 0x08;
constexpr int kDelete = 0x7f;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Restores the saved terminal settings when the read ends, however it ends.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    // Bytes arrive one by one, unechoed; Ctrl+C and Ctrl+D reach us as
    // bytes instead of signals and line-discipline actions; CR stays CR.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps what the user typed ahead of the prompt.
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

int read_byte(int fd) {
  unsigned char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

const Error& ErrInterrupted() {
  static const Error err("interrupted");
  return err;
}

const Error& ErrEndOfInput() {
  static const Error err("EOF");
  return err;
}

const Error& ErrInputClosed() {
  static const Error err("input closed");
  return err;
}

Result<std::string> ReadMasked(const std::function<int()>& next_byte, std::ostream& echo) {
  std::string password;
  for (;;) {
    const int c = next_byte();
    if (c < 0) return base::fail(ErrInputClosed());
    if (c == '\r' || c == '\n') return password;
    if (c == kCtrlC) return base::fail(ErrInterrupted());
    if (c == kCtrlD) {
      if (password.empty()) return base::fail(ErrEndOfInput());
      continue;
    }
    if (c == kBackspace || c == kDelete) {
      if (password.empty()) continue;
      while (!password.empty() && is_continuation_byte(password.back())) password.pop_back();
      if (!password.empty()) password.pop_back();
      echo << "\b \b" << std::flush;
      continue;
    }
    if (c == 0) continue;
    password.push_back(static_cast<char>(c));
    // One "*" per character: continuation bytes of a UTF-8 sequence add none.
    if (!is_continuation_byte(static_cast<char>(c))) echo << '*' << std::flush;
  }
}

Result<std::string> ReadPassword(int fd, std::istream& in, std::ostream& out) {
  out.flush();
  if (isatty(fd) == 1) {
    Result<std::string> result;
    {
      RawMode raw(fd);
      result = ReadMasked([fd] { return read_byte(fd); }, out);
    }
    out << "\n" << std::flush;
    return result;
  }
  std::string line;
  if (!std::getline(in, line)) {
    out << "\n" << std::flush;
    return base::fail(ErrInputClosed());
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  out << "\n" << std::flush;
  return line;
}

}  // namespace zenmar::cmd
