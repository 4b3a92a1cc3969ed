/*
 * Prepares a socket descriptor, before bind or connect, so its traffic bypasses the subnet's
 * routes. controlC leaves loopback destinations alone. For other destinations it either sets the
 * bypass mark or binds the socket to the default route's interface, choosing by a once-per-process
 * probe of whether marking works. Failures reach only a root process. SocketControlFor copies both
 * strings into the returned hook, so the hook can outlive the caller's views.
 */
#include "interfaces/socket_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "interfaces/interfaces.h"
#include "netip/addr.h"
#include "netip/addr_port.h"

namespace zenmar::interfaces {

Status setBypassMark(int fd) {
  uint32_t mark = kBypassMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
    return fail(errorf("setting SO_MARK bypass: %w", Error::from_errno(errno)));
  return ok();
}

Status bind_to_device_with(const std::function<Result<std::string>()>& default_interface, int fd) {
  // A missing or failing lookup leaves "lo", so the socket is still bound to some device rather
  // than left unbound.
  std::string name = "lo";
  if (default_interface)
    if (auto r = default_interface()) name = *r;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) < 0)
    return fail(errorf("setting SO_BINDTODEVICE: %w", Error::from_errno(errno)));
  return ok();
}

Status bindToDevice(int fd) { return bind_to_device_with(DefaultRouteInterface, fd); }

bool isLocalhost(std::string_view address) {
  std::string_view host = address;
  // host:port, [v6]:port, or a bare host.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" || host == "ip6-localhost") return true;
  auto a = netip::Addr::parse(host);
  return a && a->unmap().is_loopback();
}

bool ignoreErrors() { return ::geteuid() != 0; }

bool UseSocketMark() {
  static std::once_flag once;
  static bool answer = true;
  std::call_once(once, [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;  // cannot tell: assume marks work
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing. If connect fails, answer stays true.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) answer = static_cast<bool>(setBypassMark(fd));
    ::close(fd);
  });
  return answer;
}

Status control_with(const SocketPolicy& policy, std::string_view address, int fd) {
  if (isLocalhost(address)) return ok();
  // The text names the type of the socket handle, here a descriptor (int).
  if (fd < 0) return fail(errorf("RawConn.Control on %s: %w", "int", Error::from_errno(EBADF)));
  Status st = policy.use_mark ? setBypassMark(fd) : bind_to_device_with(policy.default_interface, fd);
  // A process that is not root gets success whatever happened; root gets the status of whichever
  // of mark or binding ran.
  if (!st && !policy.root) return ok();
  return st;
}

Status controlC(std::string_view /*network*/, std::string_view address, int fd) {
  SocketPolicy policy{UseSocketMark(), !ignoreErrors(), DefaultRouteInterface};
  return control_with(policy, address, fd);
}

base::SocketControl SocketControlFor(std::string_view network, std::string_view address) {
  return [network = std::string(network), address = std::string(address)](int fd) {
    return controlC(network, address, fd);
  };
}

}  // namespace zenmar::interfaces
