/*
 * Longest-prefix ownership of IPv4 and IPv6 prefixes. entries_ holds the prefixes; every write
 * regenerates both bit tries from it in rebuild() and drops the two-entry lookup memo. Lookups
 * check the memo and otherwise walk the trie for the address's family, remembering the answer.
 */
#include "wg/allowed_ips.h"

#include <array>
#include <cstring>

namespace zenmar::wg {
namespace {

// Bits are numbered from the most significant bit of byte 0: bit 9 is bit 6 of byte 1.
int bit_at(std::span<const uint8_t> addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

void AllowedIPs::insert(const netip::Prefix& prefix, PeerId peer) {
  // An invalid prefix is dropped without any change.
  if (!prefix.is_valid()) return;
  entries_[prefix.masked()] = peer;
  rebuild();
}

bool AllowedIPs::remove(const netip::Prefix& prefix, PeerId peer) {
  auto it = entries_.find(prefix.masked());
  // A missing prefix or the wrong owner leaves the table and tries as they were, with no rebuild.
  if (it == entries_.end() || it->second != peer) return false;
  entries_.erase(it);
  rebuild();
  return true;
}

void AllowedIPs::remove_peer(PeerId peer) {
  std::erase_if(entries_, [peer](const auto& e) { return e.second == peer; });
  rebuild();
}

void AllowedIPs::clear() {
  entries_.clear();
  rebuild();
}

void AllowedIPs::rebuild() {
  // Any write may change answers, so remembered ones are dropped.
  memo_ = {};
  // Each trie restarts as a lone root at index 0; a child index of 0 means "none" because the root
  // is never a child.
  v4_.assign(1, Node{});
  v6_.assign(1, Node{});
  for (const auto& [prefix, peer] : entries_) {
    const netip::Addr& a = prefix.addr();
    std::vector<Node>& trie = a.is_4() ? v4_ : v6_;
    std::array<uint8_t, 4> b4 = a.as4();
    std::span<const uint8_t> bytes = a.is_4() ? std::span<const uint8_t>(b4) : std::span<const uint8_t>(a.as16());
    uint32_t node = 0;
    // One node per prefix bit; a /0 marks the root itself, so it matches every address of its
    // family.
    for (int i = 0; i < prefix.bits(); ++i) {
      int b = bit_at(bytes, i);
      if (trie[node].child[b] == 0) {
        trie[node].child[b] = static_cast<uint32_t>(trie.size());
        trie.push_back(Node{});
      }
      node = trie[node].child[b];
    }
    trie[node].has_value = true;
    trie[node].value = peer;
  }
}

std::optional<AllowedIPs::PeerId> AllowedIPs::lookup(std::span<const uint8_t> addr) const {
  if (addr.size() != 4 && addr.size() != 16) return std::nullopt;
  // An empty slot has len 0 and never matches, since only 4- or 16-byte addresses get here.
  for (const Memo& m : memo_)
    if (m.len == addr.size() && std::memcmp(m.addr.data(), addr.data(), addr.size()) == 0) return m.result;
  auto result = walk(addr);
  Memo& m = memo_[memo_next_];
  // Slots are overwritten alternately, so the two most recent distinct addresses stay remembered.
  memo_next_ ^= 1;
  std::memcpy(m.addr.data(), addr.data(), addr.size());
  m.len = static_cast<uint8_t>(addr.size());
  m.result = result;
  return result;
}

std::optional<AllowedIPs::PeerId> AllowedIPs::walk(std::span<const uint8_t> addr) const {
  const std::vector<Node>* trie;
  if (addr.size() == 4)
    trie = &v4_;
  else if (addr.size() == 16)
    trie = &v6_;
  else
    return std::nullopt;
  std::optional<PeerId> best;
  uint32_t node = 0;
  const int bits = static_cast<int>(addr.size() * 8);
  for (int i = 0;; ++i) {
    const Node& n = (*trie)[node];
    if (n.has_value) best = n.value;
    if (i == bits) break;
    uint32_t next = n.child[bit_at(addr, i)];
    if (next == 0) break;
    node = next;
  }
  return best;
}

std::optional<AllowedIPs::PeerId> AllowedIPs::lookup(const netip::Addr& addr) const {
  if (addr.is_4()) {
    auto b = addr.as4();
    return lookup(std::span<const uint8_t>(b));
  }
  if (addr.is_6()) return lookup(std::span<const uint8_t>(addr.as16()));
  return std::nullopt;
}

// entries_ is an ordered map, so the result comes out in prefix order.
std::vector<netip::Prefix> AllowedIPs::prefixes_of(PeerId peer) const {
  std::vector<netip::Prefix> out;
  for (const auto& [prefix, owner] : entries_)
    if (owner == peer) out.push_back(prefix);
  return out;
}

}  // namespace zenmar::wg
