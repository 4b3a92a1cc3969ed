// ConcurrentMap<K, V>: a map shared by many threads (Go's sync.Map role).
//
// The keys are spread over kShards independently locked hash maps, so
// operations on different keys rarely contend. Values are returned by copy:
// store cheap values or shared_ptrs. for_each() works on a snapshot taken
// one shard at a time and calls fn without any lock held, so fn may use the
// map (and sees the entries as they were when their shard was copied).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zenmar::base {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  // A prime count spreads keys whose hashes are multiples of small powers
  // of two (identity hashes of aligned ids).
  static constexpr std::size_t kShards = 31;

  std::optional<V> load(const K& key) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    return s.map.count(key) != 0;
  }

  void store(const K& key, V value) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // The value present, or `value` once stored; .second is true when the
  // value was already present ("loaded").
  std::pair<V, bool> load_or_store(const K& key, V value) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Like load_or_store, but builds the value (make()) only when the key is
  // absent. make runs under the shard's lock: keep it trivial.
  template <class Make>
  std::pair<V, bool> load_or_create(const K& key, Make&& make) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return {it->second, true};
    it = s.map.emplace(key, std::forward<Make>(make)()).first;
    return {it->second, false};
  }

  // Removes the key; returns the value it had.
  std::optional<V> erase(const K& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Removes the key only while it still maps to `expected`.
  bool erase_if_equal(const K& key, const V& expected) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == expected)) return false;
    s.map.erase(it);
    return true;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  void clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      s.map.clear();
    }
  }

  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  // Calls fn(key, value) for each entry of a snapshot; when fn returns bool,
  // false stops the walk.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (auto& [k, v] : snapshot()) {
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const K&, const V&>, bool>) {
        if (!fn(std::as_const(k), std::as_const(v))) return;
      } else {
        fn(std::as_const(k), std::as_const(v));
      }
    }
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace zenmar::base

namespace zenmar {
using base::ConcurrentMap;
}  // namespace zenmar
