// Two WireGuard devices in two network namespaces joined by a veth pair,
// each one a wireguard-go compatible program (`PROGRAM -f IFNAME`, UAPI
// socket /var/run/wireguard/IFNAME.sock) configured with the stock wg tool.
//
//   side a: namespace "zi-<pid>-<n>-a", veth 192.168.201.1 / fd01:201::1,
//           tunnel interface "zi<pid>a<n>" 10.201.0.1/24, fd99:201::1/64
//   side b: the same with .2 / ::2
//
// Interface names carry the process id and a counter because the UAPI
// socket directory is shared by every namespace of the machine. The
// destructor ends both programs, removes their sockets and deletes both
// namespaces (which removes the veth and the TUN devices); a failed set-up
// leaves ok() false and why() set, and cleans up just the same.
#pragma once

#include <sys/types.h>

#include <string>

#include "key/key.h"

namespace zenmar::interop {

// Runs a shell command; returns its exit status; stdout and stderr into
// *out when given.
int sh(const std::string& cmd, std::string* out = nullptr);

// Base64 text of a key as wg(8) reads and writes it.
std::string base64(const key::Raw& k);

// Why the suite cannot run here (no root, missing tool), or empty.
std::string missing_prerequisites(const std::string& ours, const std::string& theirs);

struct Side {
  std::string program;  // the wireguard-go compatible binary
  std::string ns;       // network namespace
  std::string ifname;   // tunnel interface
  std::string veth;     // underlay interface
  std::string underlay4, underlay6;  // veth addresses (no prefix length)
  std::string tunnel4, tunnel6;      // tunnel addresses (no prefix length)
  key::Private priv;
  pid_t pid = -1;
  std::string log;  // the program's stdout and stderr

  // `wg ARGS` for this side's interface: `wg set IF ARGS`, `wg show IF ARGS`.
  int wg_set(const std::string& args, std::string* out = nullptr) const;
  std::string wg_show(const std::string& what) const;
  // The raw configuration dump over the UAPI socket ("get=1"), up to and
  // including the "errno=" line; empty on failure.
  std::string uapi_get() const;
  // Whether the program is still running.
  bool alive();
  std::string log_text() const;
};

class WgPair {
 public:
  WgPair(const std::string& program_a, const std::string& program_b);
  ~WgPair();
  WgPair(const WgPair&) = delete;
  WgPair& operator=(const WgPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  Side a, b;
  // A scratch directory for key files, removed with the pair.
  const std::string& dir() const { return dir_; }
  // Writes text to a fresh file in dir() and returns its path (wg reads
  // private and preshared keys from files).
  std::string file(const std::string& text);

  // Configures `from`'s peer entry for `to`: its public key, its tunnel
  // addresses as allowed IPs, plus EXTRA (e.g. "endpoint 192.168.201.2:51820").
  bool add_peer(const Side& from, const Side& to, const std::string& extra);

 private:
  bool start(Side& s);
  void stop(Side& s);
  bool fail(const std::string& why);

  bool ok_ = false;
  std::string why_;
  std::string dir_;
  int files_ = 0;
  bool ns_a_ = false, ns_b_ = false;
};

// Opens a socket inside namespace NS (sockets stay in the namespace they
// were made in, whichever thread uses them later); -1 on failure.
int socket_in(const std::string& ns, int family, int type);

// A TCP connection from `client` to `server`'s tunnel address (IPv4 or
// IPv6) carrying `bytes` bytes of a pattern that the server echoes back;
// true when every byte came back intact. Fails within `timeout_s`.
bool tcp_echo(const Side& client, const Side& server, bool ipv6, size_t bytes, int timeout_s,
              std::string* why);

// Sends `count` pings from `from` to `to`'s tunnel address; true when all
// were answered within `deadline_s` seconds.
bool ping(const Side& from, const Side& to, bool ipv6, int count, int deadline_s);

}  // namespace zenmar::interop
