// ViewModel: every figure the status view shows, as plain values.
//
// The agent fills one after every pass of the session loop (FromReport does
// it from the profile and a fresh report) and hands it to TermView::Update
// and WriteStatusFile. Layout turns it into cells; nothing in here knows
// about the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zenmar::term {

// How a member is reached, as shown in the member block.
enum class Path {
  None,     // online, but neither a direct address nor a usable relay node
  P2P,      // a best direct address
  Relay,    // through its relay node, which has a quality record
  Offline,  // the member is offline
};

// "P2P", "Relay", "Offline", or "" for Path::None.
const char* PathName(Path p);

struct MemberView {
  uint64_t id = 0;  // peer id; the hardware address is derived from it
  std::string name;
  std::string ipv4;  // subnet address without prefix length
  Path path = Path::None;
  // Round-trip time of the path in use; nullopt: none measured. A negative
  // value is treated as none.
  std::optional<std::chrono::nanoseconds> rtt;
  int64_t rx_bytes = 0;  // received from the member
  int64_t tx_bytes = 0;  // sent to the member
  uint64_t relay_node_id = 0;

  bool operator==(const MemberView&) const = default;
};

struct SubnetView {
  std::string name;
  std::string cidr;

  bool operator==(const SubnetView&) const = default;
};

struct ViewModel {
  // Title line.
  std::string domain;   // the product website's host name
  std::string version;  // "0.1.40"

  // False until the session loop completed its first pass: the view shows
  // the animated "Starting" line instead of the blocks.
  bool started = false;

  std::string account;  // e-mail address, or mobile number when it has none
  double balance = 0;   // account balance
  int64_t flow_quota = 0;  // traffic package left, bytes

  uint64_t device_id = 0;  // own peer id; the MAC address is derived from it
  std::string device_name;
  std::optional<SubnetView> subnet;
  std::string ipv4;
  std::string ipv6;
  std::string public_key;  // 64 hexadecimal digits
  // Time of the pass the figures come from; shown in local time.
  std::chrono::system_clock::time_point pass_time{};

  std::vector<MemberView> members;  // any order; shown sorted by id

  bool operator==(const ViewModel&) const = default;
};

// Title defaults from the build settings (website host name, version).
ViewModel NewViewModel();

// "https://www.example.net/x" -> "www.example.net".
std::string HostOf(const std::string& url);

}  // namespace zenmar::term
