// Confinement of request paths to one served directory, shared by the file
// server, WebDAV and FTP.
//
// A request path is slash-separated and already percent-decoded. It is
// refused when it holds a NUL byte or a ".." element (with "/" or "\" as
// separator). What is left is resolved on the file system, symbolic links
// included, and must stay inside the resolved root: a link that leads out
// is treated as if the name did not exist.
//
// Thread safety: immutable after Open(); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenmar::executor {

class Root {
 public:
  // dir must exist; it is resolved once here.
  static Result<Root> Open(const std::string& dir);

  // The resolved root, no trailing "/" (except "/" itself).
  const std::string& path() const { return root_; }

  // No NUL byte and no ".." element.
  static bool Safe(std::string_view rel);

  // The resolved absolute path of an existing entry beneath the root.
  std::optional<std::string> Existing(std::string_view rel) const;

  // For an entry that is about to be created, replaced, removed or
  // renamed: its parent resolved (it must exist beneath the root) and the
  // last name appended unresolved, so a symbolic link is acted on itself,
  // never followed. The root itself has no such entry.
  std::optional<std::string> Entry(std::string_view rel) const;

  // True when the absolute path is the root or inside it.
  bool Contains(const std::string& abs) const;

 private:
  explicit Root(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Resolves every symbolic link of an existing path; nullopt when it fails.
std::optional<std::string> RealPath(const std::string& path);

}  // namespace zenmar::executor

namespace zenmar::executor {

// Percent-decoding of a URL path; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);
// Percent-encodes every byte of one path segment that is not unreserved
// or a sub-delimiter.
std::string EscapeSegment(std::string_view s);
// EscapeSegment() on each "/"-separated segment, the slashes kept.
std::string EscapePath(std::string_view path);

}  // namespace zenmar::executor
