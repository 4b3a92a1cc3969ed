// Creating the agent's TUN interface, and explaining a failure to create it.
//
//   auto made = tun::New("zenmar");
//   if (!made) { auto why = tun::Diagnose("zenmar", made.error()); ... }
//   made->device  // the packet device for the WireGuard device
//   made->name    // the name the kernel gave the interface
//
// Thread safety: New and Diagnose may be called from any thread; the
// interface, its sockets and its event subscription live in the network
// namespace of the calling thread.
#pragma once

#include <sys/utsname.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tun/device.h"

namespace zenmar::tun {

// 1280 bytes: the IPv6 minimum MTU, which keeps WireGuard's encrypted
// packets (MTU + 80 bytes) inside any path that carries IPv6.
inline constexpr int kDefaultMTU = 1280;

struct Options {
  int mtu = kDefaultMTU;
  // Segmentation offloads (virtio-net header, TSO/USO on the interface).
  // false forces the plain path: one packet per read and write.
  bool offloads = true;
  std::string tun_path = "/dev/net/tun";
};

// The platform's TUN creation: a TUN interface of this name (shorter than
// 16 bytes; "" or a pattern with "%d" lets the kernel pick) with this MTU.
// Fails when the name is too long or the kernel refuses; the errno stays
// the error's identity (EBUSY, ENOENT, EPERM, ...).
Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, const Options& options = {});

struct Created {
  std::unique_ptr<Device> device;
  std::string name;
};

// CreateTUN with the default MTU 1280, the advertised link speed set (a
// failure there is only logged), and the interface's actual name. Errors:
// "create device fail: %w".
Result<Created> New(std::string_view name);
Result<Created> New(std::string_view name, const Options& options);

// Asks the kernel (ethtool generic netlink, LINKMODES_SET) to report the
// link's speed as unknown rather than the TUN driver's 10 Mbit/s, which
// some tools take for the real capacity.
Status SetLinkSpeed(Device& device);

// What Diagnose looks at; replaceable in tests.
struct DiagnoseEnv {
  std::function<int(struct utsname*)> uname = ::uname;
  std::string modprobe = "/sbin/modprobe";
  std::string tun_path = "/dev/net/tun";
};

// Turns a failure of New into an explanation. Never succeeds: even when
// nothing wrong was found the result is an error whose text says so.
// Loads the tun module on the way (modprobe, run without a shell).
Error Diagnose(std::string_view name, const Error& err);
Error Diagnose(std::string_view name, const Error& err, const DiagnoseEnv& env);

}  // namespace zenmar::tun
