// The relay node's read-only view of the lab's state file (DIR/lab.db,
// written by the Python control service): which device a token belongs
// to, and the node's own record.
//
// Tokens are stored as the lower-case hex SHA-256 of the token text; ids
// as the signed 64-bit integer with the same bits as the unsigned id.
//
// Thread safety: every member may be called from any thread (one SQLite
// connection behind a mutex; each query is short).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace zenmar::lab {

struct Device {
  uint64_t id = 0;
  int64_t subnet = 0;
  std::string name;
};

struct NodeRecord {
  uint64_t id = 0;
  std::string host;
  uint16_t http_port = 0, https_port = 0, stun_port = 0;
  std::string public_ipv4, public_ipv6;
};

// Lower-case hex SHA-256 of a text.
std::string Sha256Hex(std::string_view text);

class State {
 public:
  static Result<std::unique_ptr<State>> Open(const std::string& path);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The device the token was issued to; nullopt for an unknown token.
  Result<std::optional<Device>> TokenDevice(std::string_view token);
  Result<std::optional<NodeRecord>> Node(uint64_t id);

 private:
  explicit State(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace zenmar::lab
