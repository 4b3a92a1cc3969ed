// Running CGI/1.1 programs (RFC 3875): the CGI host, and the child
// process plumbing it shares with nothing else.
//
// Each request runs the program once, in its own process group, with a
// fresh environment (nothing of the agent's own environment leaks in but
// a fixed PATH): the standard meta-variables, one HTTP_* variable per
// request header (except "Proxy", so a request cannot set HTTP_PROXY for
// the program's own HTTP clients), the request body on standard input. The
// program's header block ("Status:", "Location:", "Content-Type:" and the
// rest) becomes the answer; its standard error goes to the log.
//
// A program that runs longer than `timeout`, writes more than
// `max_output` bytes or answers no valid header block is killed together
// with its whole process group and the request answers 504 (timeout) or
// 502. After every request the process group is killed and the child
// reaped: nothing the program started outlives its request.
//
// Thread safety: the handler may serve several requests at once.
#pragma once

#include <chrono>
#include <string>

#include "executor/http_server.h"

namespace zenmar::executor {

struct CgiOptions {
  // 60 s: a page that takes longer is broken, not slow.
  std::chrono::milliseconds timeout{60'000};
  // 64 MiB of answer kept in memory at most.
  std::size_t max_output = 64 << 20;
};

// program: an executable file.
Result<Handler> CGIHost(const std::string& program, CgiOptions opts = {});

// Answers with a CGI program's output (RFC 3875 section 6: its header
// block, "Status:" and "Location:" included, then the body); 502 when
// the header block is missing or malformed. `who` names the program in
// the log.
void WriteCGIResponse(const std::string& who, const std::string& out, ResponseWriter& w);

}  // namespace zenmar::executor
