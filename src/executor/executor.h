// The service executor: what a pipe request's destination (a forward
// rule's Dst) is attached to.
//
// Connection schemes ("tcp", "udp", "http", "https", "remotedesktop") are
// opened by Conn() and spliced by the node connection; every other scheme
// gets a serve function from Serve() that serves exactly one stream and
// returns once it is served. Both compare the scheme in lower case.
//
//   Conn   "tcp"    TCP to Dst's host:port
//          "udp"    a connected UDP socket behind the UDP-over-TCP adapter
//          "http"   TCP, ":80" appended when the host has no ":"
//          "https"  TCP, ":443" likewise; no TLS here, the requester's TLS
//                   passes through the splice
//          "remotedesktop"  TCP to 127.0.0.1 on the port the remote
//                   desktop module reports (it may start the VNC unit)
//   Serve  "file"   the HTTP file server on Dst's path (option "scheme"
//                   selects "ftp" or "webdav" instead)
//          "fastcgi" an HTTP gateway to the FastCGI application at Dst's
//                   host (Filter role), data files from Dst's path
//          "cgi"    an HTTP server running the program at Dst's path
//
// FTP: passive data connections come in on loopback at one port, one
// above Src's port, announced with the relay node's public IPv4
// (addressOf("IPv4")); Dst's user name and password, when both are given,
// are the only login accepted.
//
// Thread safety: Conn and Serve may be called from any thread; they share
// nothing between requests but WebDAV's lock and property tables. A serve
// function runs on the caller's task; the FastCGI gateway uses one extra
// task per request while it runs, the CGI host one child process per
// request; both are gone when the request is answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "define/forward_rule.h"

namespace zenmar::executor {

// Serves one pipe stream until it ends.
using ServeFunc = std::function<void(const Context& ctx, base::Conn& stream)>;
// Given "IPv4", the relay node's public IPv4 address as text; "" for any
// other name.
using AddressOf = std::function<std::string(std::string_view name)>;

// "unsupported"
const Error& ErrUnsupported();
// "file does not exist"
const Error& ErrNotExist();

Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule& rule);
Result<ServeFunc> Serve(const define::ForwardRule& rule, const AddressOf& addressOf);

// Dial "host:port" ("[v6]:port"); failures read "%w: addr: %s" with the
// address that failed.
Result<std::unique_ptr<base::Conn>> TCPExecutor(const Context& ctx, const std::string& host);
Result<std::unique_ptr<base::Conn>> UDPExecutor(const std::string& host);

// True when the path can be queried; false without error when it does not
// exist; false with the error on any other failure.
Result<bool> PathExists(const std::string& path);

// The URL's text with its password, if any, replaced by "xxxxx": rules are
// logged, and an FTP destination carries the login.
std::string Redacted(const define::URL& url);

// Lexical clean-up of a slash-separated path: repeated separators, "."
// and ".." elements (".." at the root stays at the root); "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace zenmar::executor
