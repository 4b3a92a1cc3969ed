/*
 * Answers WebDAV requests over one Root: OPTIONS, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND,
 * PROPPATCH, LOCK and UNLOCK are handled here, GET and HEAD go to a FileServer handler.
 * DavHandler::operator() maps the target to a path below the prefix, checks it, evaluates the If
 * header and collects its lock tokens, then dispatches on the method. Locks and dead properties
 * live in two process-wide tables, each guarded by its own mutex and keyed by the absolute path
 * under the root. Methods that change the tree ask locked() before touching the disk and update
 * both tables only after the disk change succeeded. PUT bodies are streamed (WebDAVStreamsBody)
 * into a temporary file that is renamed over the target.
 */
#include "executor/webdav.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/format.h"
#include "executor/executor.h"
#include "executor/file_server.h"
#include "executor/root.h"
#include "executor/xml.h"

namespace zenmar::executor {

namespace {

using Clock = std::chrono::steady_clock;
// Namespace of the DAV elements, compared with xml::Name::ns; the "D" prefix in responses stands
// for it.
constexpr std::string_view kDAV = "DAV:";
// Deepest tree PROPFIND, COPY and DELETE walk: deeper trees are not ours
// to serve (and a loop of directories cannot keep us busy).
constexpr int kMaxTreeDepth = 64;
// A PUT body is written to a file named with this prefix beside its
// target and renamed over it when complete; pieces are read this big.
constexpr std::string_view kUploadPrefix = ".zenmar-upload-";
// The size of the buffer each ReadBody() call in put() fills.
constexpr std::size_t kUploadChunk = 64 * 1024;

// ---------------------------------------------------------------- locks

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string key;    // absolute path of the lock root, no trailing "/"
  std::string href;   // the lock root as the client named it
  std::string owner;  // the owner element's content, as XML
  bool exclusive = true;
  bool infinite = false;
  int64_t timeout_s = -1;  // -1: Infinite
  // Set by set_timeout(); expire() drops the lock once the steady clock reaches this point.
  Clock::time_point expires{};
};

// Strictly below: "/a/b" is under "/a", but "/a" is not under itself and "/ab" is not under "/a".
bool under(const std::string& key, const std::string& root) {
  return key.size() > root.size() && key.compare(0, root.size(), root) == 0 && key[root.size()] == '/';
}

class LockTable {
 public:
  // Allocated once and never deleted, so no destructor runs for it at exit while other threads may
  // still use it.
  static LockTable& instance() {
    static auto* t = new LockTable;
    return *t;
  }

  // Locks whose scope includes `key`.
  std::vector<Lock> covering(const std::string& key) {
    // Every query first drops expired locks, so no caller sees a lock past its time.
    std::lock_guard g(mu_);
    expire();
    std::vector<Lock> out;
    // A depth-infinity lock on "/r" covers "/r/a/b"; a depth-0 lock covers only its own key.
    for (auto& [t, l] : locks_)
      if (l.key == key || (l.infinite && under(key, l.key))) out.push_back(l);
    return out;
  }
  // Locks rooted strictly below `key`.
  std::vector<Lock> below(const std::string& key) {
    std::lock_guard g(mu_);
    expire();
    std::vector<Lock> out;
    for (auto& [t, l] : locks_)
      if (under(l.key, key)) out.push_back(l);
    return out;
  }
  // Locks whose root is exactly key, of any depth; locked() filters these for a parent's depth-0
  // locks.
  std::vector<Lock> rooted_at(const std::string& key) {
    std::lock_guard g(mu_);
    expire();
    std::vector<Lock> out;
    for (auto& [t, l] : locks_)
      if (l.key == key) out.push_back(l);
    return out;
  }
  std::optional<Lock> find(const std::string& token) {
    std::lock_guard g(mu_);
    expire();
    auto it = locks_.find(token);
    if (it == locks_.end()) return std::nullopt;
    return it->second;
  }
  enum class Added { kYes, kConflict, kFull };
  // Adds the lock unless it conflicts with one already held or the table
  // holds kMaxLocks live locks.
  Added add(Lock l) {
    // Expired locks are dropped before both the conflict test and the size test, so they neither
    // conflict nor take a place.
    std::lock_guard g(mu_);
    expire();
    for (auto& [t, o] : locks_) {
      // Overlap means the same key, or one lock is infinite and the other is rooted beneath it.
      // Two shared locks may overlap; any overlap with an exclusive one conflicts. Example: a
      // shared infinite lock on "/d" and a new exclusive depth-0 lock on "/d/f" overlap, so the
      // new one is refused.
      const bool overlap = o.key == l.key || (o.infinite && under(l.key, o.key)) || (l.infinite && under(o.key, l.key));
      if (overlap && (o.exclusive || l.exclusive)) return Added::kConflict;
    }
    if (locks_.size() >= kMaxLocks) return Added::kFull;
    // Stored by token, so a token names one lock; new_token() draws it from std::random_device.
    locks_[l.token] = std::move(l);
    return Added::kYes;
  }
  std::optional<Lock> refresh(const std::string& token, int64_t timeout_s) {
    std::lock_guard g(mu_);
    expire();
    auto it = locks_.find(token);
    if (it == locks_.end()) return std::nullopt;
    set_timeout(it->second, timeout_s);
    return it->second;
  }
  bool remove(const std::string& token) {
    std::lock_guard g(mu_);
    return locks_.erase(token) > 0;
  }
  // The resource and everything below it is gone: so are its locks.
  void remove_tree(const std::string& key) {
    // Drops the lock rooted at key and every lock rooted beneath it; a lock covering key from an
    // ancestor stays.
    std::lock_guard g(mu_);
    for (auto it = locks_.begin(); it != locks_.end();)
      it = it->second.key == key || under(it->second.key, key) ? locks_.erase(it) : std::next(it);
  }
  // Asked-for timeouts beyond kMaxLockTimeout, "Infinite" included, get
  // kMaxLockTimeout: a lock nobody releases must not hold its place in
  // the table forever.
  static void set_timeout(Lock& l, int64_t timeout_s) {
    // Example: a request for Infinite (-1) or for 10^12 seconds is stored as kMaxLockTimeout's
    // count, with an expiry that far in the future.
    if (timeout_s < 0 || timeout_s > kMaxLockTimeout.count()) timeout_s = kMaxLockTimeout.count();
    l.timeout_s = timeout_s;
    l.expires = timeout_s < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(timeout_s);
  }

 private:
  void expire() {
    const auto now = Clock::now();
    // erase() returns the next iterator, so the loop neither skips nor revisits an entry.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expires <= now ? locks_.erase(it) : std::next(it);
  }
  std::mutex mu_;
  std::map<std::string, Lock> locks_;
};

// ------------------------------------------------------- dead properties

class PropStore {
 public:
  using Props = std::map<xml::Name, std::string>;  // name -> value as XML
  static PropStore& instance() {
    static auto* s = new PropStore;
    return *s;
  }
  // Returns a copy: the caller can edit it and hand it back to put() without holding the mutex.
  Props get(const std::string& key) {
    std::lock_guard g(mu_);
    auto it = props_.find(key);
    return it == props_.end() ? Props{} : it->second;
  }
  // False, and nothing changed, when the table would hold more than
  // kMaxPropBytes: clients cannot grow the agent's memory without end.
  bool put(const std::string& key, Props p) {
    std::lock_guard g(mu_);
    auto it = props_.find(key);
    // The limit is checked on the change only: this key's old size is taken out and the new one
    // put in. A put that does not grow the table is accepted even above kMaxPropBytes. Example:
    // bytes_ 100, old 20, new 30, limit 105 gives 110, so it is refused.
    const std::size_t old = it == props_.end() ? 0 : size_of(key, it->second);
    // An empty map removes the key, so it counts as zero bytes, the key's own length included.
    const std::size_t now = p.empty() ? 0 : size_of(key, p);
    if (now > old && bytes_ - old + now > kMaxPropBytes) return false;
    bytes_ = bytes_ - old + now;
    if (p.empty()) {
      if (it != props_.end()) props_.erase(it);
    } else {
      props_[key] = std::move(p);
    }
    return true;
  }
  void remove_tree(const std::string& key) {
    std::lock_guard g(mu_);
    // recursive true: the key itself and every key beneath it.
    for (auto it = props_.begin(); it != props_.end();) it = in_tree(it->first, key, true) ? erase(it) : std::next(it);
  }
  // Copies (or moves) the properties of a tree to another place. A copy
  // that would pass kMaxPropBytes leaves the rest of its properties behind.
  void copy_tree(const std::string& from, const std::string& to, bool move, bool recursive) {
    std::lock_guard g(mu_);
    std::vector<std::pair<std::string, Props>> found;
    // Destination keys swap the from prefix for to: from "/r/a", key "/r/a/x", to "/r/b" gives
    // "/r/b/x". They are gathered before any erase so a move does not lose them.
    for (auto& [k, v] : props_)
      if (in_tree(k, from, recursive)) found.emplace_back(to + k.substr(from.size()), v);
    // A move erases the whole source tree's keys whatever recursive says.
    if (move)
      for (auto it = props_.begin(); it != props_.end();) it = in_tree(it->first, from, true) ? erase(it) : std::next(it);
    for (auto& [k, v] : found) {
      auto it = props_.find(k);
      const std::size_t old = it == props_.end() ? 0 : size_of(k, it->second);
      const std::size_t now = size_of(k, v);
      // An entry that would pass the limit is skipped alone; the ones after it are still tried.
      if (now > old && bytes_ - old + now > kMaxPropBytes) continue;
      bytes_ = bytes_ - old + now;
      props_[k] = std::move(v);
    }
  }
  std::size_t bytes() {
    std::lock_guard g(mu_);
    return bytes_;
  }

 private:
  static bool in_tree(const std::string& k, const std::string& root, bool recursive) {
    return k == root || (recursive && under(k, root));
  }
  static std::size_t size_of(const std::string& key, const Props& p) {
    std::size_t n = key.size();
    // Counts the key, namespace, local name and value lengths; the maps' own memory is not
    // counted.
    for (auto& [name, value] : p) n += name.ns.size() + name.local.size() + value.size();
    return n;
  }
  // Every removal goes through here so bytes_ stays the sum of size_of over props_.
  std::map<std::string, Props>::iterator erase(std::map<std::string, Props>::iterator it) {
    bytes_ -= size_of(it->first, it->second);
    return props_.erase(it);
  }

  std::mutex mu_;
  std::map<std::string, Props> props_;
  std::size_t bytes_ = 0;  // what size_of counts over props_
};

// --------------------------------------------------------------- helpers

std::string new_token() {
  // Sixteen random bytes, with the version and variant bits of a version 4 UUID set, formatted as
  // a UUID after the "opaquelocktoken:" scheme.
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return base::sprintf("opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                       b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Twelve letters and digits for a temporary file name.
std::string random_suffix() {
  // Each character is rd() modulo 62 (sizeof kChars - 1 leaves out the terminating NUL) as an
  // index into kChars.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s(12, 'x');
  for (auto& ch : s) ch = kChars[rd() % (sizeof kChars - 1)];
  return s;
}

std::string status_line(int code) {
  switch (code) {
    case 200: return "HTTP/1.1 200 OK";
    case 403: return "HTTP/1.1 403 Forbidden";
    case 404: return "HTTP/1.1 404 Not Found";
    case 409: return "HTTP/1.1 409 Conflict";
    case 423: return "HTTP/1.1 423 Locked";
    case 424: return "HTTP/1.1 424 Failed Dependency";
    case 507: return "HTTP/1.1 507 Insufficient Storage";
    // Other codes get the reason phrase "Error" after their number.
    default: return base::sprintf("HTTP/1.1 %d Error", code);
  }
}

std::string iso8601(int64_t t) {
  // Formats in UTC via gmtime_r; tm_year counts from 1900 and tm_mon from 0, hence the additions
  // below.
  time_t tt = static_cast<time_t>(t);
  struct tm tm{};
  ::gmtime_r(&tt, &tm);
  return base::sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// An element for a property name in a response: DAV: names use the "D"
// prefix declared on the multistatus element.
std::string prop_open(const xml::Name& n) {
  if (n.ns == kDAV) return "<D:" + n.local + ">";
  // xmlns="" puts a name without namespace in no namespace, whatever default an enclosing element
  // might declare.
  if (n.ns.empty()) return "<" + n.local + " xmlns=\"\">";
  // Each foreign element declares R on itself, so names from different namespaces can share the
  // prefix in one response.
  return "<R:" + n.local + " xmlns:R=\"" + xml::Escape(n.ns) + "\">";
}
std::string prop_close(const xml::Name& n) {
  if (n.ns == kDAV) return "</D:" + n.local + ">";
  if (n.ns.empty()) return "</" + n.local + ">";
  return "</R:" + n.local + ">";
}
std::string prop_empty(const xml::Name& n) {
  std::string open = prop_open(n);
  // Replaces the final '>' with "/>", e.g. "<D:getetag>" becomes "<D:getetag/>", keeping any xmlns
  // attribute.
  return open.substr(0, open.size() - 1) + "/>";
}

// Removes every file and directory of a tree without following links.
bool remove_tree_fs(const std::string& path, int depth = 0) {
  // lstat looks at a link itself; a path that is already gone counts as removed.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // Files and links are unlinked, so a link to a directory removes only the link, never what it
  // points to.
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  // Deeper than kMaxTreeDepth the removal fails instead of recursing further.
  if (depth > kMaxTreeDepth) return false;
  if (DIR* d = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    // Names are collected and the directory closed before recursing, so only one directory handle
    // is open at a time.
    while (auto* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    for (auto& n : names)
      if (!remove_tree_fs(path + "/" + n, depth + 1)) return false;
  }
  // If opendir failed, rmdir still runs; it fails on a directory that is not empty.
  return ::rmdir(path.c_str()) == 0;
}

bool copy_file_fs(const std::string& from, const std::string& to) {
  // O_NOFOLLOW on both names: a link at either one makes open fail instead of being followed.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // An existing regular destination is truncated and overwritten; a new one is created with 0644,
  // less the umask.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // n < 0 is a read error, n == 0 end of file; both end the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write counts as failure; there is no retry.
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // close(out) is checked as well, since a write error may only be reported there.
  return ::close(out) == 0 && ok;
}

// Copies a tree (depth 0: the collection alone) without following links:
// a link is copied as a link.
bool copy_tree_fs(const std::string& from, const std::string& to, bool recursive, int depth = 0) {
  // lstat: a link is recreated as a link with the same target text, not followed.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    // readlink does not NUL-terminate, so exactly n bytes of target are used.
    return n > 0 && ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) == 0;
  }
  if (S_ISREG(st.st_mode)) return copy_file_fs(from, to);
  // Anything but a link, regular file or directory (a socket, device or pipe) makes the copy fail,
  // as does depth beyond kMaxTreeDepth.
  if (!S_ISDIR(st.st_mode) || depth > kMaxTreeDepth) return false;
  // mkdir fails on an existing name, so the destination must be gone first (copy_move removes it).
  if (::mkdir(to.c_str(), 0755) != 0) return false;
  // Depth 0: the collection is created empty.
  if (!recursive) return true;
  DIR* d = ::opendir(from.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  for (auto& n : names)
    if (!copy_tree_fs(from + "/" + n, to + "/" + n, true, depth + 1)) return false;
  return true;
}

// ------------------------------------------------------------ If header

struct Condition {
  bool negate = false;
  bool is_token = false;
  std::string value;  // token or entity tag (with quotes, W/ removed)
};
struct IfList {
  std::string resource;  // a tagged list's resource path ("" for the request's)
  std::vector<Condition> conds;
};

// Parses RFC 4918 section 10.4; nullopt when malformed.
std::optional<std::vector<IfList>> parse_if(std::string_view s) {
  std::vector<IfList> out;
  std::string tag;
  std::size_t i = 0;
  // Only spaces and tabs are skipped between productions.
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  for (;;) {
    ws();
    if (i >= s.size()) break;
    // A "<...>" outside parentheses is a resource tag; it applies to every list after it until the
    // next tag.
    if (s[i] == '<') {
      auto e = s.find('>', i);
      if (e == std::string_view::npos) return std::nullopt;
      tag.assign(s.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (s[i] != '(') return std::nullopt;
    ++i;
    IfList l;
    // Lists before any tag get "", meaning the request's own resource.
    l.resource = tag;
    for (;;) {
      ws();
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ')') {
        ++i;
        break;
      }
      Condition c;
      // "Not" is matched case-sensitively and needs no space after it.
      if (s.substr(i, 3) == "Not") {
        c.negate = true;
        i += 3;
        ws();
      }
      if (i >= s.size()) return std::nullopt;
      // Inside a list "<...>" is a state token and "[...]" an entity tag; anything else is
      // malformed.
      if (s[i] == '<') {
        auto e = s.find('>', i);
        if (e == std::string_view::npos) return std::nullopt;
        c.is_token = true;
        c.value.assign(s.substr(i + 1, e - i - 1));
        i = e + 1;
      } else if (s[i] == '[') {
        auto e = s.find(']', i);
        if (e == std::string_view::npos) return std::nullopt;
        c.value.assign(s.substr(i + 1, e - i - 1));
        // Dropping "W/" makes a weak tag compare equal to the strong tag with the same value.
        if (c.value.compare(0, 2, "W/") == 0) c.value.erase(0, 2);
        i = e + 1;
      } else {
        return std::nullopt;
      }
      l.conds.push_back(std::move(c));
    }
    // "()" is malformed: a list needs at least one condition.
    if (l.conds.empty()) return std::nullopt;
    out.push_back(std::move(l));
  }
  // A header of only whitespace is malformed too.
  if (out.empty()) return std::nullopt;
  return out;
}

// ------------------------------------------------------------- handler

struct Ctx {
  const Request& req;
  ResponseWriter& w;
  std::string rel;  // decoded path below the prefix, "/" first
  std::set<std::string> tokens;  // lock tokens the If header submits
};

class DavHandler {
 public:
  DavHandler(Root root, std::string prefix, Handler files)
      : root_(std::move(root)), prefix_(std::move(prefix)), files_(std::move(files)) {}

  void operator()(const Request& req, ResponseWriter& w) const {
    // Beast's target view is wrapped as std::string_view for the searches below.
    const std::string_view target(req.target().data(), req.target().size());
    // A fragment never belongs in a request target: a client that sends one
    // means something else than the resource it would name here.
    if (target.find('#') != std::string_view::npos) {
      (void)w.Reply(http::status::bad_request, "text/plain; charset=utf-8", "fragment in request target\n");
      return;
    }
    // The query is cut off before decoding, so nothing after '?' becomes part of the path.
    auto rel = to_rel(target.substr(0, target.find('?')));
    if (!rel) {
      (void)NotFound(w);
      return;
    }
    // Checked after decoding, so an encoded ".." such as "%2E%2E" is refused too.
    if (!Root::Safe(*rel)) {
      (void)w.Reply(http::status::bad_request, "text/plain; charset=utf-8", "invalid URL path\n");
      return;
    }
    Ctx c{req, w, *rel, {}};
    if (auto h = req["If"]; !h.empty()) {
      auto lists = parse_if(std::string_view(h.data(), h.size()));
      if (!lists) {
        status(c, http::status::bad_request);
        return;
      }
      // Every non-negated token of every list is collected, even from lists for other resources or
      // lists that do not hold; locked() treats these as submitted.
      for (auto& l : *lists)
        for (auto& cond : l.conds)
          if (cond.is_token && !cond.negate) c.tokens.insert(cond.value);
      // The header holds when any one list holds; otherwise 412 before any method runs.
      if (!if_holds(c, *lists)) {
        status(c, http::status::precondition_failed);
        return;
      }
    }
    switch (req.method()) {
      case http::verb::options: return options(c);
      case http::verb::get:
      // GET and HEAD go to the file server with the same request, after the If header was checked.
      case http::verb::head: return files_(req, w);
      case http::verb::put: return put(c);
      case http::verb::delete_: return del(c);
      case http::verb::mkcol: return mkcol(c);
      case http::verb::copy: return copy_move(c, false);
      case http::verb::move: return copy_move(c, true);
      case http::verb::propfind: return propfind(c);
      case http::verb::proppatch: return proppatch(c);
      case http::verb::lock: return lock(c);
      case http::verb::unlock: return unlock(c);
      // Any other method gets 405 with an empty body.
      default: status(c, http::status::method_not_allowed);
    }
  }

 private:
  // The request path below the prefix: "/" first, no trailing "/" except
  // for the root itself; nullopt when the prefix does not match.
  std::optional<std::string> to_rel(std::string_view raw) const {
    // Example with prefix "/dav": "/dav//a/b/" gives "/a/b", and "/dav" alone gives "/".
    auto decoded = PercentDecode(raw);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    std::string p = *decoded;
    if (!prefix_.empty()) {
      // The prefix is removed by plain string comparison of its bytes.
      if (p.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
      p.erase(0, prefix_.size());
    }
    std::string out = "/";
    std::size_t i = 0;
    // Empty elements are dropped, which collapses runs of slashes and removes a trailing one.
    while (i < p.size()) {
      auto j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) {
        if (out.size() > 1) out += '/';
        out.append(p, i, j - i);
      }
      i = j + 1;
    }
    return out;
  }
  // The key of both tables: the root path, or the root path with rel appended for anything below
  // it.
  std::string key(const std::string& rel) const { return rel == "/" ? root_.path() : root_.path() + rel; }
  // Example: prefix "/dav/", rel "/a b", collection true gives "/dav/a%20b/".
  std::string href(const std::string& rel, bool collection) const {
    std::string base = prefix_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string h = EscapePath(base + rel);
    if (collection && h.back() != '/') h += '/';
    return h;
  }
  // "/a" gives "/", "/a/b" gives "/a"; "/" itself gives "/" too, as rfind returns 0.
  static std::string parent(const std::string& rel) {
    auto s = rel.rfind('/');
    return s == 0 ? "/" : rel.substr(0, s);
  }

  // ----- replies
  static void status(Ctx& c, http::status s) {
    // Plain status replies carry Content-Length 0, so the stream can take another request.
    http::response<http::empty_body> res{s, c.req.version()};
    res.content_length(0);
    (void)c.w.WriteHeader(res);
  }
  // The body is written only when the header went out.
  static void send_xml(Ctx& c, http::status s, const std::string& body, const std::string& lock_token = "") {
    http::response<http::empty_body> res{s, c.req.version()};
    res.set(http::field::content_type, "application/xml; charset=utf-8");
    if (!lock_token.empty()) res.set("Lock-Token", "<" + lock_token + ">");
    res.content_length(body.size());
    if (c.w.WriteHeader(res))
      (void)c.w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }
  // Declares the D prefix for DAV: once; prop_open and every element below rely on it.
  static std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>\n";
  }

  // ----- the If header
  bool if_holds(const Ctx& c, const std::vector<IfList>& lists) const {
    // Lists are alternatives: the first one whose conditions all hold makes the header hold.
    for (const auto& l : lists) {
      std::string rel = c.rel;
      if (!l.resource.empty()) {
        std::string_view r = l.resource;
        if (auto p = r.find("://"); p != std::string_view::npos) {
          auto slash = r.find('/', p + 3);
          r = slash == std::string_view::npos ? std::string_view("/") : r.substr(slash);
        }
        auto t = to_rel(r);
        // A tag that to_rel refuses skips its list; it neither holds nor fails the header by
        // itself.
        if (!t) continue;
        rel = *t;
      }
      bool all = true;
      for (const auto& cond : l.conds) {
        bool v;
        if (cond.is_token) {
          v = false;
          // A token condition is true when a lock covering the list's resource has that token.
          for (auto& lk : LockTable::instance().covering(key(rel)))
            if (lk.token == cond.value) v = true;
        } else {
          v = false;
          // An entity-tag condition compares with ETag() of the resolved resource; a missing
          // resource makes it false.
          if (auto p = root_.Existing(rel)) {
            struct stat st{};
            v = ::stat(p->c_str(), &st) == 0 && ETag(st) == cond.value;
          }
        }
        // v equal to negate means the condition failed: a plain condition that is false, or a
        // "Not" whose inner test is true.
        if (v == cond.negate) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  }

  // 423 unless every lock on the resource is matched by a submitted token.
  // `tree`: the request also changes everything below (DELETE, MOVE);
  // `member`: it adds or removes the resource itself, which changes its
  // parent collection.
  bool locked(const Ctx& c, const std::string& rel, bool tree, bool member) const {
    // The covering and parent tests pass when any one of their locks is matched, as shared locks
    // on one resource have different tokens.
    auto& table = LockTable::instance();
    auto satisfied = [&](const std::vector<Lock>& ls) {
      if (ls.empty()) return true;
      for (auto& l : ls)
        if (c.tokens.count(l.token)) return true;
      return false;
    };
    const std::string k = key(rel);
    // An infinite lock on an ancestor covers rel here, so it needs its token too.
    if (!satisfied(table.covering(k))) return true;
    // Locks rooted below need each its own token: exclusive locks on "/d/a" and "/d/b" both need
    // tokens for a DELETE of "/d".
    if (tree)
      for (auto& l : table.below(k))
        if (!c.tokens.count(l.token)) return true;
    if (member && rel != "/") {
      std::vector<Lock> shallow;
      // Only depth-0 locks rooted at the parent are taken here; an infinite lock on the parent
      // already covers rel and was checked above.
      for (auto& l : table.rooted_at(key(parent(rel))))
        if (!l.infinite) shallow.push_back(l);
      if (!satisfied(shallow)) return true;
    }
    return false;
  }

  // ----- methods
  void options(Ctx& c) const {
    // "DAV: 1, 2" announces class 2, the LOCK and UNLOCK support below.
    http::response<http::empty_body> res{http::status::ok, c.req.version()};
    res.set(http::field::allow, "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
    res.set("DAV", "1, 2");
    res.set("MS-Author-Via", "DAV");
    res.content_length(0);
    (void)c.w.WriteHeader(res);
  }

  void put(Ctx& c) const {
    // Entry resolves only the parent; a missing parent or one that resolves outside the root gives
    // 409.
    auto entry = root_.Entry(c.rel);
    if (!entry) return status(c, http::status::conflict);
    struct stat st{};
    const bool existed = ::lstat(entry->c_str(), &st) == 0;
    std::string path = *entry;
    // A link at the name is written through only when Existing() resolves it inside the root; a
    // link leading out or dangling gives 403.
    if (existed && S_ISLNK(st.st_mode)) {
      // Writing through a link is fine as long as it stays inside.
      auto inside = root_.Existing(c.rel);
      if (!inside) return status(c, http::status::forbidden);
      path = *inside;
      if (::stat(path.c_str(), &st) != 0) return status(c, http::status::forbidden);
    }
    // After the link branch st describes the link's target, so a link to a directory also gets
    // 405.
    if (existed && S_ISDIR(st.st_mode)) return status(c, http::status::method_not_allowed);
    // A new name adds a member to the parent, so the parent's depth-0 locks count then.
    if (locked(c, c.rel, false, !existed)) return status(c, http::status::locked);
    // The body goes to a new file beside the target, which replaces the
    // target only once the whole body is there: a broken upload leaves the
    // old content (or nothing) in place, never half a file.
    const auto slash = path.rfind('/');
    // The temporary file goes in the final path's own directory, so the rename below stays on one
    // file system.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // An existing target that is not a regular file (a pipe, device or socket) is refused.
    if (existed && !S_ISREG(st.st_mode)) return status(c, http::status::forbidden);
    struct stat dst{};
    if (::stat(dir.c_str(), &dst) != 0) {
      // A missing parent, or one that is not a directory, gives 409; other failures such as EACCES
      // give 403.
      return status(c, errno == ENOENT || errno == ENOTDIR ? http::status::conflict : http::status::forbidden);
    }
    if (!S_ISDIR(dst.st_mode)) return status(c, http::status::conflict);
    // Preferably a file with no name at all until the body is complete
    // (O_TMPFILE): an upload cut short, even by the end of the agent,
    // leaves nothing behind. Where the file system cannot do that, a
    // named temporary file, removed on failure.
    std::string tmp;
    bool anonymous = true;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These errnos mean O_TMPFILE is not available here; any other failure goes straight to 403.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      anonymous = false;
      tmp = dir + "/" + std::string(kUploadPrefix) + "XXXXXX";
      // mkostemp replaces the XXXXXX in place, so tmp then holds the file's real name.
      fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    }
    if (fd < 0) return status(c, http::status::forbidden);
    // A replaced file keeps its permission bits; a new one gets 0644.
    bool ok = ::fchmod(fd, existed ? (st.st_mode & 07777) : 0644) == 0;
    // The permission bits come from st, which describes the link target when the name was a link;
    // a failed fchmod already fails the upload.
    auto write_all = [&](const uint8_t* p, std::size_t n) {
      while (ok && n > 0) {
        ssize_t k = ::write(fd, p, n);
        // EINTR is retried and short writes continue from where they stopped; a zero or any other
        // error sets ok false and ends the loop.
        if (k <= 0) {
          if (k < 0 && errno == EINTR) continue;
          ok = false;
        } else {
          p += k;
          n -= static_cast<std::size_t>(k);
        }
      }
    };
    // A body the server read whole sits in req.body(); for a streamed PUT it is empty and
    // ReadBody() supplies the pieces, so both cases take this path.
    const auto& body = c.req.body();
    write_all(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    std::vector<uint8_t> buf(kUploadChunk);
    bool broken = false;
    while (ok) {
      // A ReadBody() error marks the upload broken; a write failure only clears ok, leaving the
      // rest of the body unread.
      auto n = c.w.ReadBody(buf);
      if (!n) {
        broken = true;
        break;
      }
      // Zero means the whole body has been read.
      if (*n == 0) break;
      write_all(buf.data(), *n);
    }
    ok = ok && !broken;
    if (ok && anonymous) {
      // Named only now, under a temporary name (linkat cannot replace),
      // then renamed over the target.
      for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = dir + "/" + std::string(kUploadPrefix) + random_suffix();
        // Gives the unnamed file a name through its /proc/self/fd entry; EEXIST retries with a new
        // random suffix, up to 8 times, and any other error gives up at once.
        if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, tmp.c_str(),
                     AT_SYMLINK_FOLLOW) == 0)
          break;
        tmp.clear();
        if (errno != EEXIST) break;
      }
      // An empty tmp means no name could be made, which fails the upload.
      ok = !tmp.empty();
    }
    // The close result counts too: a file that fails to close is not renamed over the target.
    ok = ::close(fd) == 0 && ok;
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
      // A named temporary file is removed; an unnamed one is freed by the close above.
      if (!tmp.empty()) ::unlink(tmp.c_str());
      if (broken) return c.w.close_after();  // the requester is gone or sent garbage: nobody to answer
      return status(c, http::status::internal_server_error);
    }
    struct stat now{};
    // 204 when a resource was replaced, 201 when it is new; the ETag is that of the file now in
    // place.
    http::response<http::empty_body> res{existed ? http::status::no_content : http::status::created, c.req.version()};
    if (::stat(path.c_str(), &now) == 0) res.set(http::field::etag, ETag(now));
    res.content_length(0);
    (void)c.w.WriteHeader(res);
  }

  void del(Ctx& c) const {
    // The root cannot be deleted.
    if (c.rel == "/") return status(c, http::status::forbidden);
    auto entry = root_.Entry(c.rel);
    struct stat st{};
    // lstat: a link at the name is itself deleted, not its target.
    if (!entry || ::lstat(entry->c_str(), &st) != 0) return status(c, http::status::not_found);
    // DELETE removes the whole tree and a member of the parent, so locks below and the parent's
    // depth-0 locks need tokens too.
    if (locked(c, c.rel, true, true)) return status(c, http::status::locked);
    if (!remove_tree_fs(*entry)) return status(c, http::status::forbidden);
    // The tables are cleared only after the disk removal succeeded; a failed removal leaves them
    // unchanged.
    LockTable::instance().remove_tree(key(c.rel));
    PropStore::instance().remove_tree(key(c.rel));
    status(c, http::status::no_content);
  }

  void mkcol(Ctx& c) const {
    // A request body is not understood here: 415.
    if (!c.req.body().empty()) return status(c, http::status::unsupported_media_type);
    auto entry = root_.Entry(c.rel);
    // Entry fails for "/" (the root has no entry and already exists), which gives 405; any other
    // failure means a missing parent, 409.
    if (!entry) return status(c, c.rel == "/" ? http::status::method_not_allowed : http::status::conflict);
    struct stat st{};
    // Any existing name, a file or a link included, gives 405.
    if (::lstat(entry->c_str(), &st) == 0) return status(c, http::status::method_not_allowed);
    if (locked(c, c.rel, false, true)) return status(c, http::status::locked);
    // A parent removed since Entry() resolved it gives 409, other mkdir errors 403.
    if (::mkdir(entry->c_str(), 0755) != 0)
      return status(c, errno == ENOENT || errno == ENOTDIR ? http::status::conflict : http::status::forbidden);
    status(c, http::status::created);
  }

  void copy_move(Ctx& c, bool move) const {
    std::string_view dest(c.req["Destination"].data(), c.req["Destination"].size());
    if (dest.empty()) return status(c, http::status::bad_request);
    // The host part of an absolute Destination is ignored; only its path is used.
    if (auto p = dest.find("://"); p != std::string_view::npos) {
      auto slash = dest.find('/', p + 3);
      dest = slash == std::string_view::npos ? std::string_view("/") : dest.substr(slash);
    }
    // Query and fragment are cut off before decoding.
    auto drel = to_rel(dest.substr(0, dest.find_first_of("?#")));
    // A destination outside the prefix is another server's: 502.
    if (!drel) return status(c, http::status::bad_gateway);
    if (!Root::Safe(*drel)) return status(c, http::status::bad_request);
    std::string depth(c.req["Depth"]);
    bool recursive = true;
    if (depth == "0") {
      // A move always takes the whole tree, so "Depth: 0" on MOVE is a 400.
      if (move) return status(c, http::status::bad_request);
      recursive = false;
    } else if (!depth.empty() && depth != "infinity") {
      return status(c, http::status::bad_request);
    }
    const std::string overwrite(c.req["Overwrite"]);
    // A missing Overwrite header counts as "T".
    if (!overwrite.empty() && overwrite != "T" && overwrite != "F") return status(c, http::status::bad_request);

    auto src = root_.Entry(c.rel);
    struct stat st{};
    if (c.rel == "/" || !src || ::lstat(src->c_str(), &st) != 0) return status(c, http::status::not_found);
    // No copy onto itself, onto the root or into its own tree: "/a" to "/a/b" is refused because
    // key("/a/b") is under key("/a").
    if (*drel == c.rel || *drel == "/" || under(key(*drel), key(c.rel))) return status(c, http::status::forbidden);
    auto dst = root_.Entry(*drel);
    if (!dst) return status(c, http::status::conflict);
    // MOVE also removes the source, so its tree and parent locks count; COPY leaves the source and
    // needs no token for it.
    if (move && locked(c, c.rel, true, true)) return status(c, http::status::locked);
    struct stat dst_st{};
    const bool exists = ::lstat(dst->c_str(), &dst_st) == 0;
    if (exists && overwrite == "F") return status(c, http::status::precondition_failed);
    // The destination is checked as a tree since it may be replaced; its parent's locks count only
    // when the name is new.
    if (locked(c, *drel, true, !exists)) return status(c, http::status::locked);
    if (exists) {
      // An existing destination is removed first, since mkdir and symlink in copy_tree_fs fail on
      // an existing name and rename cannot replace a non-empty directory.
      if (!remove_tree_fs(*dst)) return status(c, http::status::forbidden);
      LockTable::instance().remove_tree(key(*drel));
      PropStore::instance().remove_tree(key(*drel));
    }
    bool ok;
    if (move) {
      ok = ::rename(src->c_str(), dst->c_str()) == 0;
      // rename fails with EXDEV across file systems; the tree is then copied and the source
      // removed.
      if (!ok && errno == EXDEV) ok = copy_tree_fs(*src, *dst, true) && remove_tree_fs(*src);
      // Locks stay with their path: the moved source's locks are dropped, none follow to the
      // destination.
      if (ok) LockTable::instance().remove_tree(key(c.rel));
    } else {
      ok = copy_tree_fs(*src, *dst, recursive);
    }
    if (!ok) return status(c, http::status::forbidden);
    // Dead properties follow only after the disk change succeeded; a move erases them at the
    // source.
    PropStore::instance().copy_tree(key(c.rel), key(*drel), move, recursive);
    status(c, exists ? http::status::no_content : http::status::created);
  }

  // ----- properties
  enum class Find { prop, allprop, propname };

  // The live properties listed for allprop and propname; content length and type only for
  // non-collections.
  std::vector<xml::Name> live_names(bool dir) const {
    std::vector<xml::Name> n = {{"DAV:", "resourcetype"}, {"DAV:", "getlastmodified"}, {"DAV:", "creationdate"},
                                {"DAV:", "displayname"},  {"DAV:", "getetag"},         {"DAV:", "supportedlock"},
                                {"DAV:", "lockdiscovery"}};
    if (!dir) {
      n.push_back({"DAV:", "getcontentlength"});
      n.push_back({"DAV:", "getcontenttype"});
    }
    return n;
  }

  // One DAV:activelock element; the owner is inserted as stored XML, the token and lock root href
  // are escaped.
  std::string lock_xml(const Lock& l) const {
    std::string s = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    s += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
    s += "</D:lockscope><D:depth>";
    s += l.infinite ? "infinity" : "0";
    s += "</D:depth>";
    if (!l.owner.empty()) s += "<D:owner>" + l.owner + "</D:owner>";
    s += "<D:timeout>" + (l.timeout_s < 0 ? std::string("Infinite") : "Second-" + std::to_string(l.timeout_s)) +
         "</D:timeout>";
    s += "<D:locktoken><D:href>" + xml::Escape(l.token) + "</D:href></D:locktoken>";
    s += "<D:lockroot><D:href>" + xml::Escape(l.href) + "</D:href></D:lockroot></D:activelock>";
    return s;
  }

  // The value of a live property, nullopt when the resource has none.
  std::optional<std::string> live(const std::string& rel, const struct stat& st, const std::string& local) const {
    // dir comes from st, which walk() took with stat, so a link to a directory reports as a
    // collection.
    const bool dir = S_ISDIR(st.st_mode);
    // A non-collection has an empty resourcetype.
    if (local == "resourcetype") return dir ? "<D:collection/>" : "";
    // getlastmodified from st_mtim; creationdate uses st_ctim, the time of the last status change.
    if (local == "getlastmodified") return FormatHTTPDate(st.st_mtim.tv_sec);
    if (local == "creationdate") return iso8601(st.st_ctim.tv_sec);
    if (local == "displayname") {
      auto s = rel.rfind('/');
      // The last element of rel; for "/" that is empty.
      return xml::Escape(rel.substr(s + 1));
    }
    if (local == "getetag") return xml::Escape(ETag(st));
    if (local == "supportedlock")
      return std::string(
          "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
          "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>");
    if (local == "lockdiscovery") {
      std::string s;
      // Covering locks, so a lock held on an ancestor with infinite depth is listed too.
      for (auto& l : LockTable::instance().covering(key(rel))) s += lock_xml(l);
      return s;
    }
    // Collections have no content length or type: nullopt puts these names among the 404
    // properties.
    if (dir) return std::nullopt;
    if (local == "getcontentlength") return std::to_string(st.st_size);
    if (local == "getcontenttype") {
      auto t = TypeByExtension(rel);
      return xml::Escape(t.empty() ? "application/octet-stream" : t);
    }
    return std::nullopt;
  }

  // Found names go in a 200 propstat and missing ones in a 404 propstat; a propstat is left out
  // when empty.
  std::string prop_response(const std::string& rel, const struct stat& st, Find how,
                            const std::vector<xml::Name>& wanted) const {
    const bool dir = S_ISDIR(st.st_mode);
    auto dead = PropStore::instance().get(key(rel));
    std::string found, missing;
    auto one = [&](const xml::Name& n) {
      // A DAV: name is looked up as live first and falls back to the dead properties when it has
      // no live value.
      if (n.ns == kDAV) {
        if (auto v = live(rel, st, n.local)) {
          found += how == Find::propname ? prop_empty(n) : prop_open(n) + *v + prop_close(n);
          return;
        }
      }
      if (auto it = dead.find(n); it != dead.end()) {
        found += how == Find::propname ? prop_empty(n) : prop_open(n) + it->second + prop_close(n);
        return;
      }
      // An unknown name is listed empty under 404.
      missing += prop_empty(n);
    };
    if (how == Find::prop) {
      for (auto& n : wanted) one(n);
    } else {
      // allprop and propname list the live names, then every dead one; propname outputs names
      // only.
      for (auto& n : live_names(dir)) one(n);
      for (auto& [n, v] : dead) one(n);
    }
    std::string s = "<D:response><D:href>" + xml::Escape(href(rel, dir)) + "</D:href>";
    if (!found.empty()) s += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + status_line(200) + "</D:status></D:propstat>";
    if (!missing.empty())
      s += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + status_line(404) + "</D:status></D:propstat>";
    return s + "</D:response>";
  }

  // depth -1 is infinity, 0 stops after this resource; level counts the recursion and caps it at
  // kMaxTreeDepth.
  void walk(const std::string& rel, const std::string& path, int depth, Find how, const std::vector<xml::Name>& wanted,
            std::string& out, int level) const {
    struct stat st{};
    // stat follows a link; an entry that vanished since its directory was read is skipped without
    // a response.
    if (::stat(path.c_str(), &st) != 0) return;
    out += prop_response(rel, st, how, wanted);
    if (!S_ISDIR(st.st_mode) || depth == 0 || level >= kMaxTreeDepth) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    // Sorted, so responses come in name order whatever readdir returned.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      const std::string crel = (rel == "/" ? "" : rel) + "/" + n;
      auto cpath = root_.Existing(crel);  // links out of the root are not shown
      if (!cpath) continue;
      struct stat lst{};
      // Only real directories are descended into: a link cannot make a loop.
      const bool link = ::lstat((path + "/" + n).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      // A link is listed with depth 0, never opened; a finite depth decreases by one per level.
      // Example: Depth 1 on "/d" gives each child depth 0, so children are listed but not opened.
      walk(crel, *cpath, link ? 0 : (depth < 0 ? -1 : depth - 1), how, wanted, out, level + 1);
    }
  }

  void propfind(Ctx& c) const {
    auto path = root_.Existing(c.rel);
    if (!path) return status(c, http::status::not_found);
    std::string depth_h(c.req["Depth"]);
    int depth;
    // A missing Depth header means infinity; any value but "0", "1" or "infinity" is a 400.
    if (depth_h == "0") depth = 0;
    else if (depth_h == "1") depth = 1;
    else if (depth_h.empty() || depth_h == "infinity") depth = -1;
    else return status(c, http::status::bad_request);
    Find how = Find::allprop;
    std::vector<xml::Name> wanted;
    // An empty body counts as allprop.
    if (!c.req.body().empty()) {
      auto doc = xml::Parse(c.req.body());
      if (!doc || !doc->is(kDAV, "propfind")) return status(c, http::status::bad_request);
      auto els = doc->elements();
      if (els.empty()) return status(c, http::status::bad_request);
      // Only the first child element of propfind decides what is asked; its own children are the
      // names wanted for prop.
      if (els[0]->is(kDAV, "prop")) {
        how = Find::prop;
        for (auto* p : els[0]->elements()) wanted.push_back(p->name);
      } else if (els[0]->is(kDAV, "propname")) {
        how = Find::propname;
      } else if (!els[0]->is(kDAV, "allprop")) {
        return status(c, http::status::bad_request);
      }
    }
    std::string out;
    walk(c.rel, *path, depth, how, wanted, out, 0);
    send_xml(c, static_cast<http::status>(207), multistatus(out));
  }

  void proppatch(Ctx& c) const {
    auto path = root_.Existing(c.rel);
    struct stat st{};
    // stat follows a link, so the href below marks a link to a directory as a collection.
    if (!path || ::stat(path->c_str(), &st) != 0) return status(c, http::status::not_found);
    auto doc = xml::Parse(c.req.body());
    if (!doc || !doc->is(kDAV, "propertyupdate")) return status(c, http::status::bad_request);
    // Neither tree nor member: only locks on the resource itself need a token.
    if (locked(c, c.rel, false, false)) return status(c, http::status::locked);
    struct Op {
      bool set;
      const xml::Node* prop;
    };
    std::vector<Op> ops;
    for (auto* e : doc->elements()) {
      const bool set = e->is(kDAV, "set");
      if (!set && !e->is(kDAV, "remove")) return status(c, http::status::bad_request);
      auto* prop = e->child(kDAV, "prop");
      if (!prop) return status(c, http::status::bad_request);
      // Operations keep document order; a later set or remove of the same name overrides an
      // earlier one.
      for (auto* p : prop->elements()) ops.push_back({set, p});
    }
    // Every DAV: property is ours to compute: none can be changed, and then
    // nothing at all is.
    bool refused = false;
    // A single DAV: name refuses the whole request: DAV: names are answered 403 and the rest 424.
    for (auto& op : ops) refused |= op.prop->name.ns == kDAV;
    std::string props_ok, props_403, props_424, s_full;
    auto& store = PropStore::instance();
    auto dead = store.get(key(c.rel));
    for (auto& op : ops) {
      const auto& n = op.prop->name;
      // The dead map is edited in the copy only; nothing reaches the store until put() below.
      if (refused) {
        (n.ns == kDAV ? props_403 : props_424) += prop_empty(n);
        continue;
      }
      if (op.set) {
        // The stored value is the element's inner XML, sent back verbatim inside the property
        // element by PROPFIND.
        dead[n] = xml::InnerXML(*op.prop);
      } else {
        dead.erase(n);
      }
      props_ok += prop_empty(n);
    }
    // Past the table's size nothing is recorded: every property gets 507
    // (Insufficient Storage), as none was changed.
    if (!refused && !store.put(key(c.rel), std::move(dead))) {
      // The store refused the put: nothing was stored, so no name is reported with 200 and every
      // name goes to the 507 block.
      props_ok.clear();
      std::string full;
      for (auto& op : ops) full += prop_empty(op.prop->name);
      s_full = std::move(full);
    }
    std::string s = "<D:response><D:href>" + xml::Escape(href(c.rel, S_ISDIR(st.st_mode))) + "</D:href>";
    // One propstat per status, omitted when no property has that status.
    auto stat_block = [&](const std::string& props, int code) {
      if (!props.empty())
        s += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status_line(code) + "</D:status></D:propstat>";
    };
    stat_block(props_ok, 200);
    stat_block(props_403, 403);
    stat_block(props_424, 424);
    stat_block(s_full, 507);
    s += "</D:response>";
    send_xml(c, static_cast<http::status>(207), multistatus(s));
  }

  // ----- locks
  static int64_t parse_timeout(std::string_view h) {
    // "Infinite, Second-4100000000": the first one we understand wins.
    while (!h.empty()) {
      // Entries are split at commas and trimmed of spaces; an entry that is neither form is
      // skipped.
      auto comma = h.find(',');
      std::string_view t = h.substr(0, comma);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (t == "Infinite") return -1;
      // Only 1 to 9 digits are accepted (sizes 8 to 16), so std::stoll cannot overflow here.
      if (t.substr(0, 7) == "Second-" && t.size() > 7 && t.size() < 17 &&
          t.substr(7).find_first_not_of("0123456789") == std::string_view::npos)
        return std::stoll(std::string(t.substr(7)));
      h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    }
    // A missing or unreadable header counts as Infinite, which set_timeout() caps.
    return -1;
  }

  void lock(Ctx& c) const {
    const int64_t timeout = parse_timeout(std::string_view(c.req["Timeout"].data(), c.req["Timeout"].size()));
    auto& table = LockTable::instance();
    // An empty body is a refresh of an existing lock, named by a token in the If header.
    if (c.req.body().empty()) {
      // A refresh: the If header names the lock.
      for (auto& t : c.tokens) {
        // A submitted token is refreshed only when its lock covers this resource; the first such
        // match answers.
        for (auto& l : table.covering(key(c.rel))) {
          if (l.token != t) continue;
          // refresh() can find nothing when the lock expired or was removed since covering() ran;
          // the next token is then tried.
          auto r = table.refresh(t, timeout);
          if (!r) break;
          send_xml(c, http::status::ok,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                       lock_xml(*r) + "</D:lockdiscovery></D:prop>\n");
          return;
        }
      }
      // No token at all gives 400; tokens that match no covering lock give 412.
      return status(c, c.tokens.empty() ? http::status::bad_request : http::status::precondition_failed);
    }
    auto doc = xml::Parse(c.req.body());
    if (!doc || !doc->is(kDAV, "lockinfo")) return status(c, http::status::bad_request);
    auto* scope = doc->child(kDAV, "lockscope");
    auto* type = doc->child(kDAV, "locktype");
    // Only write locks exist here.
    if (!scope || !type || !type->child(kDAV, "write")) return status(c, http::status::bad_request);
    Lock l;
    if (scope->child(kDAV, "shared")) l.exclusive = false;
    else if (!scope->child(kDAV, "exclusive")) return status(c, http::status::bad_request);
    const std::string depth(c.req["Depth"]);
    // A missing Depth header means infinity; only "0" and "infinity" are valid.
    if (depth.empty() || depth == "infinity") l.infinite = true;
    else if (depth != "0") return status(c, http::status::bad_request);
    if (auto* owner = doc->child(kDAV, "owner")) l.owner = xml::InnerXML(*owner);
    l.token = new_token();
    l.key = key(c.rel);
    auto entry = root_.Entry(c.rel);
    struct stat st{};
    // "/" counts as existing although Root::Entry() gives it no entry.
    const bool exists = c.rel == "/" || (entry && ::lstat(entry->c_str(), &st) == 0);
    // A new name needs a parent that resolves inside the root, otherwise 409.
    if (!exists && !entry) return status(c, http::status::conflict);
    // dir needs a resolved path that stats to a directory, so the lock root href of a collection
    // ends in '/'.
    const bool dir = exists && root_.Existing(c.rel) && ::stat(root_.Existing(c.rel)->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    l.href = href(c.rel, dir);
    LockTable::set_timeout(l, timeout);
    // Locking a new name adds a member to the parent, so the parent's depth-0 locks apply;
    // conflicts with other locks are left to add().
    if (!exists && locked(c, c.rel, false, true)) return status(c, http::status::locked);
    switch (table.add(l)) {
      case LockTable::Added::kYes: break;
      case LockTable::Added::kConflict: return status(c, http::status::locked);
      // The table is full: 503 with Retry-After 60 seconds.
      case LockTable::Added::kFull: {
        http::response<http::empty_body> res{http::status::service_unavailable, c.req.version()};
        res.set(http::field::retry_after, "60");
        res.content_length(0);
        (void)c.w.WriteHeader(res);
        return;
      }
    }
    if (!exists) {
      // A lock on an unmapped name reserves it with an empty resource.
      int fd = ::open(entry->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      // The empty file was opened with O_EXCL and O_NOFOLLOW, so it is created only while the name
      // is still free; on failure the lock just added is taken back.
      if (fd < 0) {
        table.remove(l.token);
        return status(c, errno == ENOENT || errno == ENOTDIR ? http::status::conflict : http::status::forbidden);
      }
      ::close(fd);
    }
    // 201 when the lock created the resource, 200 otherwise; the Lock-Token header carries the new
    // token.
    send_xml(c, exists ? http::status::ok : http::status::created,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + lock_xml(l) +
                 "</D:lockdiscovery></D:prop>\n",
             l.token);
  }

  void unlock(Ctx& c) const {
    std::string t(c.req["Lock-Token"]);
    // Lock-Token must be a token in angle brackets; the brackets are stripped below.
    if (t.size() < 2 || t.front() != '<' || t.back() != '>') return status(c, http::status::bad_request);
    t = t.substr(1, t.size() - 2);
    // Only a lock covering this URL can be released through it; another token, or one for an
    // unrelated path, gives 409.
    for (auto& l : LockTable::instance().covering(key(c.rel))) {
      if (l.token == t) {
        LockTable::instance().remove(t);
        return status(c, http::status::no_content);
      }
    }
    status(c, http::status::conflict);
  }

  Root root_;
  std::string prefix_;
  Handler files_;
};

}  // namespace

// Only PUT bodies are streamed to the handler; other methods' bodies are read whole, up to
// kMaxRequestBody.
bool WebDAVStreamsBody(const http::request_header<>& head) { return head.method() == http::verb::put; }

// The root is opened here for WebDAV and again by FileServer for GET and HEAD; the first failure
// is returned and the prefix goes to both.
Result<Handler> WebDAV(const std::string& root, std::string prefix) {
  auto r = Root::Open(root);
  if (!r) return base::fail(r.error());
  auto files = FileServer(root, prefix);
  if (!files) return base::fail(files.error());
  return Handler(DavHandler(std::move(*r), std::move(prefix), std::move(*files)));
}

}  // namespace zenmar::executor
