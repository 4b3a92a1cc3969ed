// Socket policy: sockets that must reach the local network directly even
// while the subnet's routes are installed (the port mapper's gateway
// sockets) carry the bypass mark, which the policy rules send to the host's
// main table; where the kernel refuses marks, they are bound to the default
// route's interface instead.
//
//   auto control = interfaces::SocketControlFor("udp4", "192.168.1.1:5351");
//   if (auto st = control(fd); !st) ...   // before bind/connect
//
// Thread safety: everything may be called from any thread; the mark probe
// runs once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"

namespace zenmar::interfaces {

// The socket mark that the routing rules send to the host's own tables.
inline constexpr uint32_t kBypassMark = 0x80000;

// True when sockets can be marked: probed once on a UDP socket connected to
// 127.0.0.1:1 (nothing is sent). A probe that cannot even make its socket
// answers true.
bool UseSocketMark();

// The socket control: nothing for local-host destinations; otherwise the
// bypass mark (UseSocketMark) or the binding to the default route's
// interface. A failure fails the socket only when the process runs as root.
Status controlC(std::string_view network, std::string_view address, int fd);
// The same as a control hook for base::dial_tcp and socket set-up code.
base::SocketControl SocketControlFor(std::string_view network, std::string_view address);

// SO_MARK = kBypassMark; "setting SO_MARK bypass: %w" on failure.
Status setBypassMark(int fd);
// SO_BINDTODEVICE to the default route's interface, or "lo" when there is
// none; "setting SO_BINDTODEVICE: %w" on failure.
Status bindToDevice(int fd);
// "localhost", "localhost6", "ip6-loopback", "ip6-localhost" or a loopback
// literal, as the whole text or as the host of host:port.
bool isLocalhost(std::string_view address);
// True when socket-policy failures are to be ignored (not root).
bool ignoreErrors();

// The decision of controlC with its inputs given (tests).
struct SocketPolicy {
  bool use_mark = true;
  bool root = true;
  std::function<Result<std::string>()> default_interface;
};
Status control_with(const SocketPolicy& policy, std::string_view address, int fd);
Status bind_to_device_with(const std::function<Result<std::string>()>& default_interface, int fd);

}  // namespace zenmar::interfaces
