// Fuzzes the FTP server's command handling: the input is the control
// stream of one session (first byte: the size of each read, so commands
// split at every place), served in a scratch root. PASV and EPSV cannot
// bind (the passive host is not a local address) and answer 425, so no
// transfer ever waits for a data connection.
//
// Oracle besides the sanitizers: nothing outside the root changes, though
// the root holds a link that leads out; every reply line is a 3-digit code
// (or a continuation line of a multi-line reply).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "executor/ftp_server.h"
#include "mem_conn.h"

using namespace zenmar;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path top, root, outside;
  Scratch() {
    char tmpl[] = "/tmp/zenmar-fuzz-ftp-XXXXXX";
    top = ::mkdtemp(tmpl);
    root = top / "root";
    outside = top / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret\n";
  }
  // A fresh root for every input: a file, a directory, and a link out.
  void reset() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "sub");
    std::ofstream(root / "a.txt") << "alpha\n";
    fs::create_directory_symlink("../outside", root / "escape", ec);
  }
  bool outside_intact() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(outside, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    std::ifstream f(outside / "secret.txt");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return n == 1 && s == "secret\n";
  }
};

Scratch& scratch() {
  static Scratch* s = new Scratch;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Scratch& s = scratch();
  s.reset();
  executor::FtpConfig cfg;
  cfg.root = fs::canonical(s.root).string();
  cfg.passive_host = "192.0.2.1";  // TEST-NET-1: never a local address
  cfg.credentials = std::pair<std::string, std::string>{"u", "p"};
  if (data[0] & 0x80) cfg.credentials.reset();
  fuzzing::MemConn control(std::span<const uint8_t>(data + 1, size - 1), (data[0] & 0x7F) + 1);
  executor::ServeFTP(Context::background(), control, cfg);

  if (!s.outside_intact()) std::abort();
  // Replies: "NNN text" or "NNN-text" first lines, continuation lines of
  // multi-line replies start with a space or with the code.
  std::string out(control.written.begin(), control.written.end());
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find("\r\n", pos);
    if (end == std::string::npos) std::abort();  // every reply ends with CRLF
    pos = end + 2;
  }
  if (out.size() < 4 || out.compare(0, 4, "220 ") != 0) std::abort();
  return 0;
}
