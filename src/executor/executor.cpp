/*
 * Attaches a forward rule's destination to either an outbound connection or a function that serves
 * one stream, choosing by lower-cased scheme. Conn resolves the host to a numeric address and
 * dials TCP, or UDP wrapped as a stream. Serve builds the file server, WebDAV, FTP, CGI or FastCGI
 * handler, wrapped in a ServeFunc that runs a Listener over the stream. Path cleaning, existence
 * checks and password redaction for logging support both.
 */
#include "executor/executor.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "executor/cgi.h"
#include "executor/fastcgi.h"
#include "executor/file_server.h"
#include "executor/ftp_server.h"
#include "executor/http_server.h"
#include "executor/listener.h"
#include "executor/root.h"
#include "executor/webdav.h"
#include "logger/logger.h"
#include "remotedesktop/remotedesktop.h"
#include "wrapper/udp_over_tcp.h"
#include "wrapper/udp_socket.h"

namespace zenmar::executor {

namespace {

// Lower-cases byte by byte through unsigned char, so bytes above 127 are passed safely to tolower.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first address of the name as a literal ("[v6]" bracketed) joined
// with the port.
Result<std::pair<std::string, uint16_t>> resolve(const std::string& host, int socktype) {
  // Only the first getaddrinfo result is used. An empty name passes nullptr, which yields the
  // loopback address. A service name as port, such as "http", is turned into its number by
  // getnameinfo.
  auto parts = wrapper::SplitHostPort(host);
  if (!parts) return base::fail(parts.error());
  const auto& [name, port_text] = *parts;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) return base::fail(base::errorf("lookup %s: %s", name, gai_strerror(rc)));
  // Frees the list on every return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  char text[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
  if (::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return base::fail(base::errorf("lookup %s: no usable address", name));
  return std::pair{std::string(text), static_cast<uint16_t>(std::atoi(serv))};
}

// A colon in the address marks IPv6, so it is bracketed: "::1" with 80 gives "[::1]:80".
std::string join_host_port(const std::string& ip, uint16_t port) {
  return ip.find(':') != std::string::npos ? base::sprintf("[%s]:%d", ip, port) : base::sprintf("%s:%d", ip, port);
}

// The served root of a "file" or "cgi" destination: the cleaned path with
// leading backslashes removed.
std::string served_root(const define::URL& dst) {
  // For "/srv//www/../cgi/a.cgi" CleanPath gives "/srv/cgi/a.cgi". Leading backslashes are then
  // erased, and a root made only of backslashes becomes empty.
  std::string root = CleanPath(dst.Path);
  root.erase(0, root.find_first_not_of('\\') == std::string::npos ? root.size() : root.find_first_not_of('\\'));
  return root;
}

// The FTP server of a "file" rule: passive port one above Src's port (a
// port that does not parse counts as 0), announced with the relay node's
// public IPv4; the rule's login when Dst carries a user name and a
// password, any login otherwise.
Result<ServeFunc> serve_ftp(const define::ForwardRule& rule, const std::string& root, const AddressOf& addressOf) {
  // cfg is shared by every session this serve function handles.
  auto checked = Root::Open(root);
  if (!checked) return base::fail(checked.error());
  auto cfg = std::make_shared<FtpConfig>();
  cfg->root = checked->path();
  int src_port = 0;
  const std::string& port_text = rule.Src.Port;
  // Src's port counts only when it is one to five digits: "2121" gives a passive port of 2122, and
  // anything else gives 1.
  if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos)
    src_port = std::stoi(port_text);
  cfg->passive_port = static_cast<uint16_t>(src_port + 1);
  // The data connection reaches us through the relay node as another pipe
  // to this port on loopback: nothing else needs to reach it.
  cfg->passive_host = "127.0.0.1";
  // With no addressOf the public IP stays empty.
  cfg->public_ip = addressOf ? addressOf("IPv4") : "";
  // Credentials are set only when the user name is non-empty and a password is marked present.
  if (!rule.Dst.User.empty() && rule.Dst.HasPassword) cfg->credentials = std::pair{rule.Dst.User, rule.Dst.Password};
  return ServeFunc([cfg](const Context& ctx, base::Conn& stream) {
    Listener l(stream);
    // Sessions are served one after another on this stream until Accept fails.
    for (;;) {
      auto c = l.Accept();
      if (!c) return;
      ServeFTP(ctx, **c, *cfg);
    }
  });
}

Result<ServeFunc> serve_file(const define::ForwardRule& rule, const AddressOf& addressOf) {
  // A failed existence check and a missing path both return ErrNotExist.
  const std::string root = served_root(rule.Dst);
  auto exists = PathExists(root);
  if (!exists || !*exists) return base::fail(ErrNotExist());
  const std::string option = rule.Options.Get("scheme");
  if (option == "ftp") return serve_ftp(rule, root, addressOf);
  const bool dav = option == "webdav";
  // Both handlers get the cleaned root and the raw Dst.Path.
  auto handler = dav ? WebDAV(root, rule.Dst.Path) : FileServer(root, rule.Dst.Path);
  if (!handler) return base::fail(handler.error());
  // Only WebDAV passes a body-streaming predicate; the file server uses the default.
  StreamBody stream_body = dav ? StreamBody(WebDAVStreamsBody) : StreamBody();
  return ServeFunc([h = std::move(*handler), stream_body](const Context& ctx, base::Conn& stream) {
    Listener l(stream);
    ServeHTTP(ctx, l, h, stream_body);
  });
}

}  // namespace

std::string Redacted(const define::URL& url) {
  std::string text = url.String();
  if (!url.HasPassword) return text;
  // userinfo sits between "://" and the first "@" before the path.
  const auto start = text.find("://");
  if (start == std::string::npos) return text;
  const auto end = text.find_first_of("/?#", start + 3);
  const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  const auto colon = text.find(':', start + 3);
  // Left unchanged when there is no "@" in the authority, or when the first colon after "://"
  // comes after it (no password separator).
  if (at == std::string::npos || at < start || colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

const Error& ErrUnsupported() {
  // Allocated once and never deleted, so the reference stays valid for the whole run, static
  // destruction included.
  static const Error* err = new Error("unsupported");
  return *err;
}

const Error& ErrNotExist() {
  static const Error* err = new Error(std::make_error_code(std::errc::no_such_file_or_directory), "file does not exist");
  return *err;
}

// Examples: "a/../../b" gives "../b"; "/../x" gives "/x"; "/" gives "/"; "" and "a/.." give ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the previous element unless that is itself "..". At the root it is dropped,
      // and in a relative path it is kept.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// Any stat failure other than ENOENT, for example a permission error on a parent directory, is
// returned as an error.
Result<bool> PathExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(Error::from_errno(errno, "stat " + path));
}

Result<std::unique_ptr<base::Conn>> TCPExecutor(const Context& ctx, const std::string& host) {
  auto addr = resolve(host, SOCK_STREAM);
  // A lookup failure reports the host as given; a dial failure below reports the resolved address.
  if (!addr) return base::fail(base::errorf("%w: addr: %s", addr.error(), host));
  auto conn = base::dial_tcp(ctx, addr->first, addr->second, std::chrono::milliseconds(0));
  if (!conn) return base::fail(base::errorf("%w: addr: %s", conn.error(), join_host_port(addr->first, addr->second)));
  return conn;
}

Result<std::unique_ptr<base::Conn>> UDPExecutor(const std::string& host) {
  auto addr = resolve(host, SOCK_DGRAM);
  if (!addr) return base::fail(base::errorf("%w: addr: %s", addr.error(), host));
  const std::string target = join_host_port(addr->first, addr->second);
  auto sock = wrapper::DialUDP(target);
  if (!sock) return base::fail(base::errorf("%w: addr: %s", sock.error(), target));
  // The connected datagram socket is wrapped so callers can splice it like a stream.
  return wrapper::UdpOverTcp(std::move(*sock));
}

Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule& rule) {
  const std::string scheme = lower(rule.Dst.Scheme);
  logger::Debug("exec dst %s %s", scheme, Redacted(rule.Dst));
  // host is a copy because http and https may append a default port.
  std::string host = rule.Dst.Host;
  if (scheme == "tcp") return TCPExecutor(ctx, host);
  if (scheme == "udp") return UDPExecutor(host);
  if (scheme == "http" || scheme == "https") {
    // Only a host with no ":" gets the default: "h" with "http" becomes "h:80".
    if (host.find(':') == std::string::npos) host += scheme == "http" ? ":80" : ":443";
    return TCPExecutor(ctx, host);
  }
  if (scheme == "remotedesktop") {
    // Init returns the local port to dial on loopback.
    auto port = remotedesktop::Init(scheme);
    if (!port) return base::fail(base::errorf("init remote dist fail: %w", port.error()));
    return TCPExecutor(ctx, base::sprintf("127.0.0.1:%d", *port));
  }
  return base::fail(ErrUnsupported());
}

Result<ServeFunc> Serve(const define::ForwardRule& rule, const AddressOf& addressOf) {
  const std::string scheme = lower(rule.Dst.Scheme);
  logger::Debug("exec dst %s %s", scheme, Redacted(rule.Dst));
  if (scheme == "file") return serve_file(rule, addressOf);
  if (scheme == "cgi") {
    // The same path cleaning as for "file" gives the program path, which must exist before CGIHost
    // is built.
    const std::string program = served_root(rule.Dst);
    auto exists = PathExists(program);
    if (!exists || !*exists) return base::fail(ErrNotExist());
    auto handler = CGIHost(program);
    if (!handler) return base::fail(handler.error());
    return ServeFunc([h = std::move(*handler)](const Context& ctx, base::Conn& stream) {
      Listener l(stream);
      ServeHTTP(ctx, l, h);
    });
  }
  if (scheme == "fastcgi") {
    // No reachability check here: an unreachable FastCGI application shows up per request as 502.
    return ServeFunc([h = FastCGIGateway(rule.Dst.Host, rule.Dst.Path)](const Context& ctx, base::Conn& stream) {
      Listener l(stream);
      ServeHTTP(ctx, l, h);
    });
  }
  return base::fail(ErrUnsupported());
}

}  // namespace zenmar::executor
