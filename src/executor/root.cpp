/*
 * Confines request paths to one directory and converts URL paths to and from percent-encoding.
 * Existing() joins a checked relative path to the resolved root, resolves every link with
 * realpath(3) and keeps the result only when Contains() accepts it. Entry() resolves only the
 * parent that way and appends the last name unresolved. Safe() is the lexical check both run
 * first, before anything touches the file system.
 */
#include "executor/root.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace zenmar::executor {

std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates its result with malloc, hence the deleter std::free; a
  // null result means resolution failed.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

Result<Root> Root::Open(const std::string& dir) {
  auto real = RealPath(dir);
  if (!real) return base::fail(Error::from_errno(errno, "open " + dir));
  return Root(*real);
}

bool Root::Safe(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop runs one past the end so the last element is checked too: "a/..\x" splits into "a",
  // ".." and "x", and the second one fails.
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      if (rel.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

bool Root::Contains(const std::string& abs) const {
  // For the root "/" every absolute path is inside; the prefix test below would need "/" followed
  // by another '/', which no resolved path has.
  if (root_ == "/") return !abs.empty() && abs.front() == '/';
  // The '/' right after the prefix keeps "/srv/data2" from counting as inside "/srv/data".
  return abs == root_ || (abs.size() > root_.size() && abs.compare(0, root_.size(), root_) == 0 && abs[root_.size()] == '/');
}

std::optional<std::string> Root::Existing(std::string_view rel) const {
  if (!Safe(rel)) return std::nullopt;
  std::string joined = root_;
  // rel may come with or without a leading '/'; exactly one separator joins it to the root.
  if (rel.empty() || rel.front() != '/') joined += '/';
  joined += rel;
  auto real = RealPath(joined);
  if (!real || !Contains(*real)) return std::nullopt;
  return real;
}

std::optional<std::string> Root::Entry(std::string_view rel) const {
  if (!Safe(rel)) return std::nullopt;
  std::string r(rel);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // Trailing slashes were dropped above, so "a/b/" names the entry "b" in "a".
  const auto slash = r.rfind('/');
  const std::string name = slash == std::string::npos ? r : r.substr(slash + 1);
  // An empty name (rel "" or "/") or "." would name the parent itself, not an entry in it.
  if (name.empty() || name == ".") return std::nullopt;
  auto parent = Existing(slash == std::string::npos ? "" : std::string_view(r).substr(0, slash));
  if (!parent) return std::nullopt;
  // A parent that resolved to "/" would otherwise give "//name".
  return (*parent == "/" ? "" : *parent) + "/" + name;
}

}  // namespace zenmar::executor

namespace zenmar::executor {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two more characters: "%41" (size 3, i 0) passes since 2 < 3, while "%4" at the
    // end fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2F" gives hi 2 and lo 15, so 2*16+15 = 47, the byte '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapeSegment(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  static const std::string_view keep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : s) {
    // The byte is passed to isalnum as unsigned char; letters, digits and the characters in keep
    // pass through unchanged.
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble in upper-case hex: a space (0x20) becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // Same one-past-the-end split as Safe(): empty segments from a leading "/" or from "//" encode
  // to nothing, so every slash stays in its place.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out += EscapeSegment(path.substr(start, i - start));
      if (i < path.size()) out += '/';
      start = i + 1;
    }
  }
  return out;
}

}  // namespace zenmar::executor
