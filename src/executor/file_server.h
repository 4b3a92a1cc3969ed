// The HTTP file server: GET and HEAD of the files under one root.
//
//   - directories answer a listing (or their index.html); a directory
//     asked for without its trailing "/" is redirected to it (301);
//   - files carry Content-Type (by extension, else by a look at the first
//     512 bytes), Content-Length, Last-Modified and Accept-Ranges;
//   - If-Modified-Since answers 304 when the file is not newer;
//   - one byte range ("Range: bytes=a-b", "a-", "-n") answers 206 with
//     Content-Range, an unsatisfiable one 416; several ranges, or a range
//     whose If-Range no longer matches, get the whole file (RFC 9110 lets a
//     server ignore Range);
//   - with a prefix, a request whose path (and, when percent-encoded, its
//     raw path) does not start with it answers "404 page not found";
//     otherwise the prefix is removed before the file is looked up.
//
// No request reaches outside the root: a path with a ".." element (also
// when percent-encoded) or a NUL byte is refused with 400; every name is
// resolved (symbolic links included) and must stay inside the resolved
// root, and what was actually opened is checked again through
// /proc/self/fd; files that are neither regular nor directories (FIFOs,
// devices, sockets) are not served. All of these answer 404 except the 400s.
//
// Thread safety: the handler keeps no state between requests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "executor/http_server.h"

namespace zenmar::executor {

// root: an existing directory; prefix: removed from request paths ("" for
// none).
Result<Handler> FileServer(const std::string& root, std::string prefix);

// A strong entity tag from the file's modification time (ns) and size:
// "\"<hex mtime>-<hex size>\"". Sent by the file server and WebDAV alike,
// and what WebDAV's If header compares with.
std::string ETag(const struct stat& st);

// The content type for a file name by its extension; "" when unknown.
std::string TypeByExtension(std::string_view name);

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form) into Unix
// seconds.
Result<int64_t> ParseHTTPDate(std::string_view text);
std::string FormatHTTPDate(int64_t unix_seconds);

}  // namespace zenmar::executor
