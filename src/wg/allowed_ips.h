// Allowed IPs: which peer owns which IPv4 and IPv6 prefixes, with
// longest-prefix match. Used both ways: the destination of an outgoing
// packet picks its peer, and the source of a decrypted packet must map back
// to the peer it came from.
//
// Writes keep the entries in an ordered map and recompile two binary tries
// (one per family); lookups walk a trie and allocate nothing. A prefix has
// one owner: inserting it for another peer moves it. Prefixes are stored
// with their host bits cleared.
//
// The last two addresses looked up are remembered with their answers (a
// stream's packets all name the same peer address, both ways), and
// forgotten on every write.
//
// Thread safety: none, lookups included (they update the memo); the device
// keeps a snapshot per configuration version.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "netip/prefix.h"

namespace zenmar::wg {

class AllowedIPs {
 public:
  using PeerId = uint64_t;

  void insert(const netip::Prefix& prefix, PeerId peer);
  // Removes the prefix only when `peer` owns it; returns whether it did.
  bool remove(const netip::Prefix& prefix, PeerId peer);
  void remove_peer(PeerId peer);
  void clear();

  // Longest match for an address of 4 or 16 bytes.
  std::optional<PeerId> lookup(std::span<const uint8_t> addr) const;
  std::optional<PeerId> lookup(const netip::Addr& addr) const;
  // The peer's prefixes in address order.
  std::vector<netip::Prefix> prefixes_of(PeerId peer) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Node {
    uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
    bool has_value = false;
    PeerId value = 0;
  };
  void rebuild();
  std::optional<PeerId> walk(std::span<const uint8_t> addr) const;

  struct Memo {
    std::array<uint8_t, 16> addr{};
    uint8_t len = 0;  // 0: empty
    std::optional<PeerId> result;
  };
  mutable std::array<Memo, 2> memo_{};
  mutable uint8_t memo_next_ = 0;

  std::map<netip::Prefix, PeerId> entries_;
  std::vector<Node> v4_{Node{}};
  std::vector<Node> v6_{Node{}};
};

}  // namespace zenmar::wg
