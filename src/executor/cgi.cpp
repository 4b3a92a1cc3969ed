/*
 * Runs a CGI program once per HTTP request and turns its output into the HTTP answer. CgiHandler
 * builds the child's environment from the request, and run_program forks the program into its own
 * process group. run_program feeds the request body on a socket, collects standard output in
 * memory and passes standard error lines to the log, all in one poll loop bounded by a deadline
 * and an output cap. The handler maps a failed start, a timeout or a flood to 500, 504 or 502.
 * Otherwise it hands the collected output to WriteCGIResponse, which parses the header block and
 * writes status, headers and body.
 */
#include "executor/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"

namespace zenmar::executor {

namespace {

using Clock = std::chrono::steady_clock;

// What every program finds on its PATH; the agent's own is not passed on.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// After its output ended the program gets this long to exit by itself
// before its process group is killed.
constexpr std::chrono::milliseconds kExitGrace{2000};

// Maps a header name to its CGI variable: dashes become underscores and letters upper case, so
// "X-Custom" gives "HTTP_X_CUSTOM". Other characters pass through unchanged; the caller drops any
// result that still holds one.
std::string env_name(std::string_view header) {
  std::string s = "HTTP_";
  for (char c : header) s += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Outcome of one run: the captured standard output and the reason the run ended. started stays
// false when the descriptors or fork() failed, meaning no child was ever created.
struct Run {
  std::string out;
  bool timed_out = false, flooded = false, started = false;
};

// Logs and removes each complete line in err, keeping a trailing partial line for the next chunk.
// With flush set, that partial line is logged and cleared too. Without it, a partial line over
// 4096 bytes is dropped unlogged, so a program that never writes a newline cannot grow the buffer
// without bound.
void log_stderr(const std::string& program, std::string& err, bool flush) {
  for (;;) {
    auto nl = err.find('\n');
    if (nl == std::string::npos) {
      if (flush && !err.empty()) logger::Warn("cgi %s: %s", program, err);
      if (flush || err.size() > 4096) err.clear();
      return;
    }
    logger::Warn("cgi %s: %s", program, err.substr(0, nl));
    err.erase(0, nl + 1);
  }
}

// Returns when both output pipes are closed, the deadline passes, stdout exceeds max_output, or
// poll fails. On every path after a successful fork the process group is sent SIGKILL and the
// child is reaped before returning.
Run run_program(const std::string& program, const std::vector<std::string>& env, const std::string& input,
                const CgiOptions& opts) {
  Run r;
  int in[2], out[2], err[2];
  // Standard input is a socket so that writing to a program that already
  // exited fails with EPIPE instead of raising SIGPIPE (MSG_NOSIGNAL).
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return r;
  // Each failure path closes exactly the descriptors opened so far, so a failed start leaves none
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return r;
  }
  // Everything the child needs is prepared before fork(): after it, only
  // async-signal-safe calls.
  std::vector<char*> envp;
  // The pointers refer into the caller's strings; fork() copies the address space, so they stay
  // valid in the child up to execve.
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child runs in the program's directory: "/srv/a.cgi" gives rfind 4 and dir "/srv", while
  // "/a.cgi" gives an empty substring that becomes "/".
  std::string dir = program.substr(0, program.rfind('/'));
  if (dir.empty()) dir = "/";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  // In the child, setpgid makes it leader of a new group so the later kill(-pid) reaches
  // everything it starts. dup2 puts the socket and pipe ends on descriptors 0, 1 and 2, and the
  // O_CLOEXEC originals vanish at execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child inherits the parent's blocked signals; clearing the mask lets signals such as
    // SIGTERM reach the program normally.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exit status 127 on a failed chdir or execve. The parent only sees empty output, which
    // WriteCGIResponse answers with 502.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // fork() failed: the child-side ends were already closed just above, so only the parent's ends
  // remain to close.
  if (pid < 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return r;
  }
  // From here on a child exists, so every path below must kill and reap it.
  r.started = true;
  ::setpgid(pid, pid);  // also from here: no race with the child's own call
  // Each descriptor is set to -1 once closed; the loop polls only those still open.
  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // With no body, closing stdin at once gives the program end-of-file on its first read.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  std::string errbuf;
  // One deadline bounds the whole run, including the exit grace period below.
  const auto deadline = Clock::now() + opts.timeout;
  char buf[65536];
  // Only the two output pipes keep the loop going: once both are closed, input still unsent is
  // abandoned.
  while (out_fd >= 0 || err_fd >= 0) {
    // Milliseconds left until the deadline, passed as the poll timeout, so poll wakes no later
    // than the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    // The poll set is rebuilt each round from the open descriptors; i_out, i_err and i_in map
    // results back and stay -1 for absent ones.
    pollfd p[3];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_fd >= 0) i_out = static_cast<int>(n), p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) i_err = static_cast<int>(n), p[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) i_in = static_cast<int>(n), p[n++] = {in_fd, POLLOUT, 0};
    // Any poll failure other than EINTR ends the loop with neither timed_out nor flooded set, so
    // it is handled like a normal end of output.
    if (::poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    // Any event counts, POLLERR or POLLHUP included; the send that follows then fails and stdin is
    // closed.
    if (i_in >= 0 && p[i_in].revents) {
      // MSG_DONTWAIT makes a partial write return at once; written is the offset where the next
      // round resumes.
      ssize_t w = ::send(in_fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A program that stops reading its input is not an error.
      if ((w < 0 && errno != EAGAIN) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (i_out >= 0 && p[i_out].revents) {
      // A read of 0 (end of file) or a failure other than EINTR closes stdout. An EINTR read is
      // retried in the next round.
      ssize_t got = ::read(out_fd, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        ::close(out_fd);
        out_fd = -1;
      } else if (got > 0) {
        r.out.append(buf, static_cast<std::size_t>(got));
        // The cap is checked after appending, so r.out can exceed max_output by up to one
        // 65536-byte read.
        if (r.out.size() > opts.max_output) {
          r.flooded = true;
          break;
        }
      }
    }
    if (i_err >= 0 && p[i_err].revents) {
      // Same end-of-stream handling as stdout. Chunks go through log_stderr, which logs whole
      // lines as soon as they arrive.
      ssize_t got = ::read(err_fd, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        ::close(err_fd);
        err_fd = -1;
      } else if (got > 0) {
        errbuf.append(buf, static_cast<std::size_t>(got));
        log_stderr(program, errbuf, false);
      }
    }
  }
  // Descriptors still open after a timeout or flood are closed here, before the kill.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  // Logs whatever partial stderr line remained when the streams closed.
  log_stderr(program, errbuf, true);
  // Give a program that finished its answer a moment to exit, then end
  // whatever is left of its process group, and reap it.
  int status = 0;
  bool reaped = false;
  // The grace wait applies only after a normal end. It lasts until the earlier of the deadline and
  // now plus 2000 ms, polling every 5 ms. With a 60 s timeout and output ending at 59.5 s, the
  // wait is 0.5 s.
  if (!r.timed_out && !r.flooded) {
    const auto until = std::min(deadline, Clock::now() + kExitGrace);
    while (!(reaped = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < until) ::usleep(5000);
  }
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait returns once the child dies.
  if (!reaped) ::waitpid(pid, &status, 0);
  return r;
}

// The program path and options are fixed at construction. operator() touches no other state, so
// concurrent requests share only these read-only fields.
class CgiHandler {
 public:
  CgiHandler(std::string program, CgiOptions opts) : program_(std::move(program)), opts_(opts) {}

  void operator()(const Request& req, ResponseWriter& w) const {
    const std::string target(req.target());
    // q splits the target into path and query: for "/some/path?a=1&b=2" PATH_INFO is "/some/path"
    // and QUERY_STRING is "a=1&b=2".
    const auto q = target.find('?');
    std::string host(req[http::field::host]), port = "80";
    // A port is split off only when no "]" follows the last colon. "h:8443" gives host "h" and
    // port "8443"; "[::1]" stays whole with port 80.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host.erase(colon);
    }
    if (host.empty()) host = "localhost";
    // The environment starts from these fixed entries only, so nothing of the agent's own
    // environment reaches the program.
    std::vector<std::string> env = {
        kPath,
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_SOFTWARE=zenmar",
        "SERVER_PROTOCOL=" + std::string(req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"),
        "SERVER_NAME=" + host,
        "SERVER_PORT=" + port,
        "REQUEST_METHOD=" + std::string(req.method_string()),
        "REQUEST_URI=" + target,
        "SCRIPT_NAME=",
        "SCRIPT_FILENAME=" + program_,
        "PATH_INFO=" + target.substr(0, q),
        "QUERY_STRING=" + (q == std::string::npos ? std::string() : target.substr(q + 1)),
        // The requester sits behind the relay stream; its address is not
        // known here.
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_HOST=127.0.0.1",
    };
    // CONTENT_LENGTH is set whenever a body or a Content-Length header exists. Its value is the
    // received body size, so "Content-Length: 0" gives CONTENT_LENGTH=0.
    if (!req.body().empty() || req.find(http::field::content_length) != req.end())
      env.push_back("CONTENT_LENGTH=" + std::to_string(req.body().size()));
    if (auto ct = req[http::field::content_type]; !ct.empty()) env.push_back("CONTENT_TYPE=" + std::string(ct));
    // "Proxy" is skipped so a request cannot set HTTP_PROXY for the program. Content-Length and
    // Content-Type are skipped because they are already passed without the HTTP_ prefix.
    for (const auto& f : req) {
      const std::string name(f.name_string());
      if (boost::beast::iequals(name, "Proxy") || boost::beast::iequals(name, "Content-Length") ||
          boost::beast::iequals(name, "Content-Type"))
        continue;
      const std::string var = env_name(name);
      // Names that map outside A–Z, digits and underscore are dropped: "X.Y" would give
      // "HTTP_X.Y". A repeated header adds one entry per occurrence.
      if (var.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) continue;
      env.push_back(var + "=" + std::string(f.value()));
    }

    Run r = run_program(program_, env, req.body(), opts_);
    // A failed start is checked first because then no other flag was set; timeout is reported
    // ahead of flood.
    if (!r.started) {
      (void)w.Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      return;
    }
    if (r.timed_out) {
      logger::Warn("cgi %s: no answer within %d ms, killed", program_, opts_.timeout.count());
      (void)w.Reply(http::status::gateway_timeout, "text/plain; charset=utf-8", "504 Gateway Timeout\n");
      return;
    }
    if (r.flooded) {
      logger::Warn("cgi %s: answer longer than %d bytes, killed", program_, opts_.max_output);
      (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "502 Bad Gateway\n");
      return;
    }
    WriteCGIResponse(program_, r.out, w);
  }

 private:
  std::string program_;
  CgiOptions opts_;
};

}  // namespace

// Reads header lines up to the first empty one, each ending in "\n" with an optional "\r" removed.
// The response starts as 200 over HTTP/1.1, and everything after the blank line is the body.
void WriteCGIResponse(const std::string& who, const std::string& out, ResponseWriter& w) {
  http::response<http::empty_body> res{http::status::ok, 11};
  std::size_t pos = 0;
  bool have_status = false, any = false, location = false;
  for (;;) {
    auto nl = out.find('\n', pos);
    // Running out of newlines before the blank line, including on empty output, means the header
    // block is incomplete.
    if (nl == std::string::npos) {
      logger::Warn("cgi %s: answer without a complete header block", who);
      (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "502 Bad Gateway\n");
      return;
    }
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line with no colon, or starting with one, is not a header.
    if (colon == std::string::npos || colon == 0) {
      logger::Warn("cgi %s: bad header line %q", who, line);
      (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "502 Bad Gateway\n");
      return;
    }
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Only leading spaces and tabs are stripped from the value; trailing ones are kept.
    value.erase(0, value.find_first_not_of(" \t"));
    any = true;
    if (boost::beast::iequals(name, "Status")) {
      // atoi reads the leading number, so "404 Not Found" gives 404 and the reason text is
      // dropped. Values outside 100–999, including a non-numeric status giving 0, answer 502.
      const int code = std::atoi(value.c_str());
      if (code < 100 || code > 999) {
        (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "502 Bad Gateway\n");
        return;
      }
      res.result(static_cast<unsigned>(code));
      have_status = true;
      continue;
    }
    // The length is ours to say: it is what the program actually sent.
    if (boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Connection") ||
        boost::beast::iequals(name, "Transfer-Encoding"))
      continue;
    // Location with no Status line turns 200 into 302 Found below.
    if (boost::beast::iequals(name, "Location")) location = true;
    res.insert(name, value);
  }
  // Reached when the very first line is blank: no header at all is answered 502.
  if (!any) {
    (void)w.Reply(http::status::bad_gateway, "text/plain; charset=utf-8", "502 Bad Gateway\n");
    return;
  }
  if (location && !have_status) res.result(http::status::found);
  // The body is every byte after the blank line: "Status: 201 Created\nContent-Length: 999\n\nab"
  // is sent with Content-Length 2.
  res.content_length(out.size() - pos);
  // The body is written only if the header write succeeded.
  if (w.WriteHeader(res)) (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data() + pos), out.size() - pos));
}

// Checks only that stat() succeeds on the path; a failure returns the errno error "stat
// <program>".
Result<Handler> CGIHost(const std::string& program, CgiOptions opts) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return base::fail(Error::from_errno(errno, "stat " + program));
  return Handler(CgiHandler(program, opts));
}

}  // namespace zenmar::executor
