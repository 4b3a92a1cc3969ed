/*
 * Serves GET and HEAD for the files under one directory. FileServer resolves the root once and
 * wraps it in a FileHandler. The handler's call operator splits and percent-decodes the target,
 * removes the prefix and refuses ".." and NUL before serve opens the name through open_beneath. A
 * directory then answers a redirect, its index.html or a sorted HTML listing. A file gets its
 * type, If-Modified-Since, at most one byte range and a body streamed in 64 KiB preads. The
 * handler holds only root_ and prefix_, which no request changes.
 */
#include "executor/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "executor/root.h"

namespace zenmar::executor {

namespace {

// One read of the file per 64 KiB of body.
constexpr std::size_t kChunk = 64 * 1024;
// How much of a file decides between text and binary without an extension.
constexpr std::size_t kSniffLen = 512;

// Move-only owner of a descriptor, with -1 meaning none. Declaring the move constructor removes
// the copy operations, so the descriptor is closed only by the destructor of the object that holds
// it last. Move assignment swaps, so the descriptor this object held before is closed when the
// moved-from object is destroyed.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Replaces the five HTML-significant characters with entities and copies every other byte
// unchanged, multibyte UTF-8 included. It is used for the visible text of listing links:
// "a<b>.txt" becomes "a&lt;b&gt;.txt".
std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// True when a slash- or backslash-separated element is "..".
bool contains_dot_dot(std::string_view p) {
  // The loop runs up to i == size so that the last element is tested too. "/sub/..\\x" splits into
  // "", "sub", "..", "x" and returns true. "/a..b" and "/..." return false, because only an
  // element equal to exactly ".." counts.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// True when real is root itself or lies under it. Requiring a '/' right after the root keeps a
// sibling such as "/srv/ab" out of root "/srv/a". A root of "/" admits every path, since a '/'
// after it would never match.
bool beneath(const std::string& real, const std::string& root) {
  if (root == "/") return true;
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

// realpath with a null buffer allocates its result, and the unique_ptr frees it with std::free.
// Any failure, such as a missing name or a link loop, gives nullopt.
std::optional<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// Text means no control byte other than tab, LF, CR, form feed and ESC, and no DEL. Bytes 0x80 and
// up pass, so UTF-8 counts as text. An empty span is text, so an empty file without an extension
// is sent as text/plain.
bool looks_like_text(std::span<const uint8_t> d) {
  for (uint8_t c : d) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
    if (c == 0x7f) return false;
  }
  return true;
}

// start is the first byte and length the byte count. parse_range only stores ranges with length at
// least 1 and start + length <= size.
struct Range {
  uint64_t start = 0, length = 0;
};

// none means there is no usable Range header, which the caller treats like many. unsatisfiable
// means the header parsed but no range overlaps the file.
enum class RangeResult { none, one, many, unsatisfiable };

// Parses "bytes=..." against a file of `size` bytes.
RangeResult parse_range(std::string_view h, uint64_t size, Range& out) {
  if (h.empty()) return RangeResult::none;
  if (h.substr(0, 6) != "bytes=") return RangeResult::none;  // unknown unit: ignored
  h.remove_prefix(6);
  // count tallies the ranges that overlap the file. out keeps the last one, which the caller uses
  // only when count is 1.
  int count = 0;
  bool any = false;
  while (!h.empty()) {
    auto comma = h.find(',');
    std::string part(h.substr(0, comma));
    // Moves past the comma. The last element ends the loop by leaving h empty, and empty elements
    // from ",," or a trailing comma are skipped after trimming.
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string::npos) return RangeResult::none;  // malformed: ignored
    auto num = [](const std::string& s, uint64_t& v) {
      // Accepts digits only, at most 19 of them. 9999999999999999999 still fits in uint64_t (its
      // maximum is about 1.8e19), so strtoull cannot overflow. "+5" and "" are rejected.
      if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
      v = std::strtoull(s.c_str(), nullptr, 10);
      return true;
    };
    Range r;
    const std::string a = part.substr(0, dash), b = part.substr(dash + 1);
    uint64_t x = 0, y = 0;
    // The suffix form "-n" takes the last n bytes, clipped to the file. With size 20, "-3" gives
    // start 17 and length 3, and "-50" gives start 0 and length 20.
    if (a.empty()) {
      if (!num(b, y)) return RangeResult::none;
      if (y == 0) continue;  // "-0" selects nothing
      r.length = std::min(y, size);
      r.start = size - r.length;
    } else {
      if (!num(a, x)) return RangeResult::none;
      // An end before the start makes the whole header malformed. So "bytes=5-2" is ignored and
      // the full file is served rather than a 416.
      if (!b.empty() && (!num(b, y) || y < x)) return RangeResult::none;
      if (x >= size) continue;  // unsatisfiable on its own
      r.start = x;
      // An open end, or an end past the file, is clipped to the last byte. With size 20, "18-100"
      // gives 19 - 18 + 1 = 2 bytes starting at 18.
      r.length = (b.empty() || y >= size ? size - 1 : y) - x + 1;
    }
    // With size 0 every "a-b" element was already skipped because x >= size. So only the suffix
    // form gets here, and an empty file never yields a range.
    if (size == 0) continue;
    ++count;
    any = true;
    out = r;
  }
  // This is also reached for "bytes=" with nothing after it, or for nothing but "-0" elements.
  // Each of these answers 416.
  if (!any) return RangeResult::unsatisfiable;
  return count == 1 ? RangeResult::one : RangeResult::many;
}

// The Handler that FileServer returns. root_ is realpath's result, so it has no trailing slash.
// prefix_ is compared byte for byte with the decoded request path.
class FileHandler {
 public:
  FileHandler(std::string root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {}

  void operator()(const Request& req, ResponseWriter& w) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      http::response<http::empty_body> res{http::status::method_not_allowed, req.version()};
      res.set(http::field::allow, "GET, HEAD");
      res.content_length(0);
      (void)w.WriteHeader(res);
      return;
    }
    // query keeps its leading '?', so it can be appended as it is to a redirect Location.
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    const std::string_view raw = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
    auto decoded = PercentDecode(raw);
    // A target that is not a path, because it lacks a leading '/', or whose percent escapes do not
    // decode, answers 400 before any file is touched.
    if (raw.empty() || raw.front() != '/' || !decoded) {
      (void)w.Reply(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request\n");
      return;
    }
    std::string path = *decoded;
    if (!prefix_.empty()) {
      // When the raw path contains escapes, the raw path must also begin with the prefix. A prefix
      // spelled with percent-escapes therefore answers 404.
      const bool encoded = raw.find('%') != std::string_view::npos;
      if (path.compare(0, prefix_.size(), prefix_) != 0 ||
          (encoded && raw.compare(0, prefix_.size(), prefix_) != 0)) {
        (void)NotFound(w);
        return;
      }
      path.erase(0, prefix_.size());
      // Removing the prefix leaves "" for a request of the prefix itself. That becomes "/", the
      // root directory.
      if (path.empty() || path.front() != '/') path.insert(0, "/");
    }
    // Both checks run on the decoded path. So "%2e%2e", "..%2f" and "..%5c" are refused like a
    // literal "..". A "%00" is refused as well, since realpath and open take C strings and would
    // end the name at that byte.
    if (path.find('\0') != std::string::npos || contains_dot_dot(path)) {
      (void)w.Reply(http::status::bad_request, "text/plain; charset=utf-8", "invalid URL path\n");
      return;
    }
    serve(req, w, path, raw, query);
  }

 private:
  // Opens root + path for reading after resolving it; nothing outside the
  // root, nothing but files and directories.
  std::optional<Fd> open_beneath(const std::string& path, struct stat& st) const {
    // root_ + path is resolved with every link followed, and the result must lie under root_. A
    // link that leads outside, or a name that does not exist, gives nullopt.
    auto real = real_path(root_ + path);
    if (!real || !beneath(*real, root_)) return std::nullopt;
    // O_NONBLOCK: a FIFO swapped in after realpath must not hang the open.
    Fd f(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return std::nullopt;
    // FIFOs, devices and sockets give nullopt here, so only regular files and directories are ever
    // read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
    // What was opened, not what the name meant a moment ago: a directory
    // renamed or replaced by a link between realpath and open is caught here.
    char link[PATH_MAX + 1];
    // If readlink fails (n <= 0), only the earlier realpath check applies.
    ssize_t n = ::readlink(base::sprintf("/proc/self/fd/%d", f.fd).c_str(), link, PATH_MAX);
    if (n > 0 && !beneath(std::string(link, static_cast<std::size_t>(n)), root_)) return std::nullopt;
    ::fcntl(f.fd, F_SETFL, 0);
    return f;
  }

  void serve(const Request& req, ResponseWriter& w, const std::string& path, std::string_view raw,
             std::string_view query) const {
    struct stat st{};
    // A failed open, an escape and an unsupported file type all answer the same 404.
    auto f = open_beneath(path, st);
    if (!f) {
      (void)NotFound(w);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // raw is never empty here, because operator() checked it. For raw "/share/sub" with query
      // "?x=1", the text after the last '/' is "sub", which gives Location "sub/?x=1".
      if (raw.back() != '/') {
        // Relative to the last element, so the redirect works whatever prefix
        // the requester's side put in front of the path.
        auto slash = raw.rfind('/');
        std::string location = std::string(raw.substr(slash + 1)) + "/" + std::string(query);
        http::response<http::empty_body> res{http::status::moved_permanently, req.version()};
        res.set(http::field::location, location);
        res.content_length(0);
        (void)w.WriteHeader(res);
        return;
      }
      struct stat ist{};
      // The separator is added only when path lacks a trailing '/', which avoids a double slash.
      // index.html goes through open_beneath like any other name, and an index.html that is a
      // directory falls back to the listing.
      if (auto index = open_beneath(path + (path.back() == '/' ? "" : "/") + "index.html", ist);
          index && S_ISREG(ist.st_mode)) {
        // Passing "index.html" as the name gives text/html from its extension, not a type guessed
        // from the directory's name.
        serve_file(req, w, *index, ist, "index.html");
        return;
      }
      list(w, *f);
      return;
    }
    serve_file(req, w, *f, st, path);
  }

  void list(ResponseWriter& w, Fd& dir) const {
    // fdopendir takes over the descriptor and closedir closes it. So dir.fd is set to -1, which
    // keeps Fd's destructor from closing it a second time.
    DIR* d = ::fdopendir(dir.fd);
    if (!d) {
      (void)w.Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "Error reading directory\n");
      return;
    }
    dir.fd = -1;  // owned by d now
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // When the file system reports no type, or the entry is a link, fstatat follows it. A link
      // to a directory is then listed with a trailing '/', and an entry whose stat fails is listed
      // as a file.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat s{};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &s, 0) == 0 && S_ISDIR(s.st_mode);
      }
      names.push_back(is_dir ? name + "/" : name);
    }
    ::closedir(d);
    // Sorts in plain byte order, with directories compared including their '/' suffix.
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
      const bool slash = n.back() == '/';
      const std::string base = slash ? n.substr(0, n.size() - 1) : n;
      // "./" keeps a name with a colon from reading as a URL scheme.
      std::string href = EscapeSegment(base) + (slash ? "/" : "");
      if (base.find(':') != std::string::npos) href = "./" + href;
      // The href is escaped as a URL segment and the text for HTML. "a<b>.txt" gives href
      // "a%3Cb%3E.txt" and text "a&lt;b&gt;.txt".
      body += "<a href=\"" + href + "\">" + escape_html(n) + "</a>\n";
    }
    body += "</pre>\n";
    (void)w.Reply(http::status::ok, "text/html; charset=utf-8", body);
  }

  void serve_file(const Request& req, ResponseWriter& w, Fd& f, const struct stat& st, std::string_view name) const {
    // Only whole seconds are kept, the resolution of HTTP dates. So the If-Modified-Since and
    // If-Range comparisons ignore nanoseconds.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = st.st_mtim.tv_sec;
    const std::string modified = FormatHTTPDate(mtime);

    // Conditional request: not modified since the given second. The epoch
    // itself means "no time known" and is never used.
    if (auto ims = req[http::field::if_modified_since]; !ims.empty() && mtime > 0) {
      // A header date that does not parse is ignored, and the full response follows. Equal seconds
      // count as not modified, so a client that echoes Last-Modified gets 304.
      if (auto t = ParseHTTPDate(std::string_view(ims.data(), ims.size())); t && mtime <= *t) {
        http::response<http::empty_body> res{http::status::not_modified, req.version()};
        res.set(http::field::last_modified, modified);
        (void)w.WriteHeader(res);
        return;
      }
    }

    // The type comes from the name's extension. Only when the extension is missing or unknown are
    // up to 512 bytes read, with pread at offset 0, so no file position moves. A read error (n <
    // 0) gives application/octet-stream.
    std::string type = TypeByExtension(name);
    if (type.empty()) {
      uint8_t head[kSniffLen];
      ssize_t n = ::pread(f.fd, head, sizeof head, 0);
      type = n >= 0 && looks_like_text(std::span<const uint8_t>(head, static_cast<std::size_t>(n)))
                 ? "text/plain; charset=utf-8"
                 : "application/octet-stream";
    }

    Range r{0, size};
    http::status status = http::status::ok;
    std::string range_header(req[http::field::range]);
    // If-Range is compared as text with this response's Last-Modified. Any other date, or an
    // entity tag, drops the Range, and the whole file is sent with 200.
    if (auto ir = req[http::field::if_range]; !ir.empty() && ir != modified) range_header.clear();
    switch (parse_range(range_header, size, r)) {
      // Both cases reset r, since parse_range may already have written a range into it.
      case RangeResult::none:
      case RangeResult::many:
        r = {0, size};
        break;
      case RangeResult::one:
        status = http::status::partial_content;
        break;
      case RangeResult::unsatisfiable: {
        http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
        res.set(http::field::content_range, base::sprintf("bytes */%d", size));
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        const std::string text = "invalid range: failed to overlap\n";
        res.content_length(text.size());
        if (w.WriteHeader(res)) (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        return;
      }
    }

    // Content-Range is inclusive: start 17 and length 3 of 20 give "bytes 17-19/20".
    // Content-Length is the range's length. HEAD returns right after the header, with that length
    // announced and no body.
    http::response<http::empty_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::last_modified, modified);
    res.set(http::field::etag, ETag(st));
    res.set(http::field::accept_ranges, "bytes");
    if (status == http::status::partial_content)
      res.set(http::field::content_range, base::sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    res.content_length(r.length);
    if (!w.WriteHeader(res) || req.method() == http::verb::head) return;

    // The buffer holds at most one chunk and at least one byte. A 20-byte file uses a 20-byte
    // buffer, and a 4 MiB body takes 64 reads of 64 KiB.
    std::vector<uint8_t> buf(std::min<uint64_t>(kChunk, std::max<uint64_t>(r.length, 1)));
    uint64_t off = r.start, left = r.length;
    while (left > 0) {
      ssize_t n = ::pread(f.fd, buf.data(), std::min<uint64_t>(buf.size(), left), static_cast<off_t>(off));
      if (n <= 0) {
        // The file shrank or failed under us: the length promised cannot be
        // kept, so the stream must end here.
        w.close_after();
        (void)w.Write({});
        return;
      }
      // A failed write ends the response without further reads.
      if (!w.Write(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)))) return;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }

  std::string root_;    // resolved, no trailing "/" (except "/" itself)
  // Empty means no prefix.
  std::string prefix_;
};

}  // namespace

// An mtime of 1 s + 5 ns and a size of 20 give 1000000005 = 0x3b9aca05 and 0x14, so the tag is
// "\"3b9aca05-14\"". The tag changes with any change of mtime at nanosecond level, or of size.
std::string ETag(const struct stat& st) {
  const uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return base::sprintf("\"%x-%x\"", ns, static_cast<uint64_t>(st.st_size));
}

std::string TypeByExtension(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},          {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},            {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},           {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},    {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},      {".png", "image/png"},
      {".svg", "image/svg+xml"},        {".wasm", "application/wasm"},
      {".webp", "image/webp"},          {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},           {".zip", "application/zip"},
      {".gz", "application/gzip"},      {".tar", "application/x-tar"},
      {".ico", "image/vnd.microsoft.icon"},
  };
  // Only a dot in the last path element counts: "a.d/file" has its last '/' after the dot and
  // gives "". The extension is lowercased, so "X.PNG" maps to image/png. "a.tar.gz" uses only
  // ".gz".
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r converts to UTC fields in the caller's own struct: 784111777 gives "Sun, 06 Nov 1994
  // 08:49:37 GMT".
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  // Written by hand: strftime's names follow the locale, HTTP's do not.
  return base::sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<int64_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  // IMF-fixdate, RFC 850, asctime (RFC 9110 section 5.6.7).
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm{};
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    // strptime must consume the whole string, so trailing text or spaces reject a form. The forms
    // are tried in order and the first full match wins. timegm reads the fields as UTC.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return base::fail(base::errorf("bad HTTP date %q", s));
}

Result<Handler> FileServer(const std::string& root, std::string prefix) {
  // The root is resolved once, here, so the handler's root_ is absolute with links and ".."
  // elements removed. A root that cannot be resolved fails with realpath's errno.
  auto real = real_path(root);
  if (!real) return base::fail(Error::from_errno(errno, "open " + root));
  return Handler(FileHandler(*real, std::move(prefix)));
}

}  // namespace zenmar::executor
