// MemNetwork: an in-memory datagram network for tests of the KCP listener
// and sessions (and of the multi link above them).
//
// Endpoints are named; a datagram written to a name lands in that
// endpoint's inbox (bounded like a socket buffer: a full inbox drops it).
// The network can lose, duplicate and reorder datagrams, decided by a
// seeded generator so a failing run can be repeated.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kcp/datagram_conn.h"

namespace zenmar::kcp {

struct MemOptions {
  double loss = 0;       // probability a datagram vanishes
  double duplicate = 0;  // probability it is delivered twice
  double reorder = 0;    // probability it is held back behind the next one
  uint64_t seed = 1;
  std::size_t inbox = 4096;  // datagrams an endpoint holds before dropping
};

class MemAddr final : public PacketAddr {
 public:
  explicit MemAddr(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

class MemDatagramConn;

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  static std::shared_ptr<MemNetwork> create(MemOptions options = {});
  // A new endpoint; an existing name is replaced.
  std::shared_ptr<MemDatagramConn> Listen(const std::string& name);

  // Datagrams delivered, dropped (loss or full inbox), duplicated.
  struct Stats {
    uint64_t delivered = 0, lost = 0, duplicated = 0, reordered = 0;
  };
  Stats stats() const;

 private:
  friend class MemDatagramConn;
  explicit MemNetwork(MemOptions options) : options_(options), rng_(options.seed) {}
  void send(std::vector<uint8_t> datagram, const std::string& from, const std::string& to);
  void deliver_locked(const std::vector<uint8_t>& datagram, const std::string& from, const std::string& to);

  const MemOptions options_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<std::string, std::weak_ptr<MemDatagramConn>> endpoints_;
  struct Held {
    std::vector<uint8_t> datagram;
    std::string from, to;
  };
  std::optional<Held> held_;
  Stats stats_;
};

class MemDatagramConn final : public DatagramConn {
 public:
  MemDatagramConn(std::shared_ptr<MemNetwork> net, std::string name, std::size_t inbox);
  base::Result<Packet> ReadFrom(std::span<uint8_t> buf) override;
  base::Status WriteTo(std::span<const uint8_t> datagram, const PacketAddr& to) override;
  base::Status Close() override;
  AddrPtr LocalAddr() const override { return addr_; }
  void SetReadDeadline(time_point t) override;
  void SetWriteDeadline(time_point) override {}

 private:
  friend class MemNetwork;
  // Under the network's lock; false when the inbox is full or closed.
  bool push(const std::vector<uint8_t>& datagram, const std::string& from);

  std::shared_ptr<MemNetwork> net_;
  const std::string name_;
  const std::shared_ptr<const MemAddr> addr_;
  const std::size_t inbox_limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, std::string>> inbox_;
  bool closed_ = false;
  time_point rd_{};
};

}  // namespace zenmar::kcp
