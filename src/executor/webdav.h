// The WebDAV handler (RFC 4918, classes 1 and 2) over one served directory.
//
//   OPTIONS, GET/HEAD (the file server's answers), PUT, DELETE, MKCOL,
//   COPY/MOVE (Depth, Overwrite, Destination), PROPFIND (Depth 0, 1,
//   infinity; prop, allprop, propname), PROPPATCH (dead properties, applied
//   all or nothing), LOCK/UNLOCK (exclusive and shared write locks, depth 0
//   or infinity, refresh, lock-null creation) and the If header.
//
// Locks and dead properties live in memory, in tables shared by every
// handler of the process and keyed by the absolute path, so a client whose
// requests arrive over several pipe streams (one per TCP connection)
// still finds its locks. They are lost when the agent restarts.
//
// Paths: `prefix` (may be "") is removed from the front of every request
// path and of Destination; a path without it answers 404 (502 for a
// Destination). Every path is confined to the root as Root describes;
// refused paths answer 400 (a ".." element or a NUL byte) or 404/409.
//
// Thread safety: the handler may serve several requests at once.
#pragma once

#include <chrono>
#include <string>

#include "executor/http_server.h"

namespace zenmar::executor {

// The lock table holds at most this many live locks (expired ones are
// dropped first); a LOCK beyond it answers 503 with Retry-After.
inline constexpr std::size_t kMaxLocks = 4096;
// Dead properties (PROPPATCH) kept at most, in bytes of paths, names and
// values together; a PROPPATCH past it records nothing and answers 507.
inline constexpr std::size_t kMaxPropBytes = 4 << 20;
// The longest lock timeout granted; "Infinite" is granted as this.
inline constexpr std::chrono::seconds kMaxLockTimeout{3600};

Result<Handler> WebDAV(const std::string& root, std::string prefix);

// The requests whose body the WebDAV handler reads itself (PUT: streamed
// to a temporary file beside the target and renamed over it when
// complete, so its size has no limit but the disk's); serve the handler
// with this as ServeHTTP's StreamBody.
bool WebDAVStreamsBody(const http::request_header<>& head);

}  // namespace zenmar::executor
