// Fuzzes the HTTP server with the WebDAV handler (first input byte odd) or
// the file server (even) on raw request bytes: any method, headers, bodies
// (PUT bodies streamed), pipelined requests, read in pieces whose size
// comes from the second byte. Served in a scratch root that holds a link
// leading out of it.
//
// Oracle besides the sanitizers: nothing outside the root changes and no
// upload's temporary file stays behind (unless the input could name one
// itself); every answer starts with an HTTP/1 status line.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "executor/file_server.h"
#include "executor/http_server.h"
#include "executor/webdav.h"
#include "mem_conn.h"

using namespace zenmar;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path top, root, outside;
  executor::Handler dav, files;
  Scratch() {
    char tmpl[] = "/tmp/zenmar-fuzz-http-XXXXXX";
    top = ::mkdtemp(tmpl);
    root = top / "root";
    outside = top / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret\n";
    reset();
    dav = *executor::WebDAV(root.string(), "/dav");
    files = *executor::FileServer(root.string(), "");
  }
  void reset() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "sub");
    std::ofstream(root / "a.txt") << "alpha\n";
    std::ofstream(root / "sub" / "b.txt") << "beta\n";
    fs::create_directory_symlink("../outside", root / "escape", ec);
  }
  // `uploads`: also check that no upload's temporary file is left, which
  // only holds when the requests could not have named such a file.
  bool intact(bool uploads) const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(outside, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    std::ifstream f(outside / "secret.txt");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (n != 1 || s != "secret\n") return false;
    if (!uploads) return true;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind(".zenmar-upload-", 0) == 0) return false;
    return true;
  }
};

Scratch& scratch() {
  static Scratch* s = new Scratch;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Scratch& s = scratch();
  s.reset();
  const bool dav = data[0] & 1;
  fuzzing::MemConn conn(std::span<const uint8_t>(data + 2, size - 2), static_cast<std::size_t>(data[1]) * 4 + 1);
  executor::ServeConn(Context::background(), conn, dav ? s.dav : s.files,
                      dav ? executor::StreamBody(executor::WebDAVStreamsBody) : executor::StreamBody());
  // A request may create a file with the temporary files' prefix itself
  // (".zenmar-upload-x" or percent-encoded): then only the outside counts.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string lower(text);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool may_name_one = lower.find("upload") != std::string::npos || lower.find('%') != std::string::npos;
  if (!s.intact(!may_name_one)) std::abort();
  const std::string out(conn.written.begin(), conn.written.end());
  if (!out.empty() && out.compare(0, 7, "HTTP/1.") != 0) std::abort();
  return 0;
}
