// Test fixture: two listeners ("client", "server") over one MemNetwork.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kcp/testing/mem_conn.h"
#include "kcp/sess.h"

namespace zenmar::kcp {

// The multi link's settings for every session.
inline void multi_link_settings(UDPSession& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(true);
  s.SetNoDelay(0, 10, 0, 1);
  s.SetMtu(1350);
  s.SetWindowSize(32768, 32768);
  s.SetACKNoDelay(false);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct Pair {
  explicit Pair(MemOptions o = {}, int data = 10, int parity = 0, TimedSched& sched = SystemTimedSched())
      : net(MemNetwork::create(o)),
        cconn(net->Listen("client")),
        sconn(net->Listen("server")),
        client(Listener::ServeConn(data, parity, cconn, sched)),
        server(Listener::ServeConn(data, parity, sconn, sched)) {}

  ~Pair() {
    for (auto& s : sessions) (void)s->Close();
    (void)client->Close();
    (void)server->Close();
    // Shared connections: their owner closes them, which ends the readers.
    (void)cconn->Close();
    (void)sconn->Close();
  }

  // An outgoing session from client to server, and the server's side of it
  // (accepted once the first bytes arrived).
  std::pair<std::shared_ptr<UDPSession>, std::shared_ptr<UDPSession>> connect(
      void (*configure)(UDPSession&) = nullptr) {
    auto [c, existed] = client->OpenConn(std::make_shared<MemAddr>("server"));
    EXPECT_FALSE(existed);
    if (configure) configure(*c);
    sessions.push_back(c);
    const uint8_t hello[1] = {'!'};
    EXPECT_TRUE(c->Write(hello));
    server->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto s = server->AcceptKCP();
    EXPECT_TRUE(s) << (s ? "" : s.error().what());
    if (!s) return {c, nullptr};
    if (configure) configure(**s);
    sessions.push_back(*s);
    uint8_t got[1] = {};
    auto n = (*s)->Read(got);
    EXPECT_TRUE(n && *n == 1 && got[0] == '!');
    return {c, *s};
  }

  std::shared_ptr<MemNetwork> net;
  std::shared_ptr<MemDatagramConn> cconn, sconn;
  std::shared_ptr<Listener> client, server;
  std::vector<std::shared_ptr<UDPSession>> sessions;
};

}  // namespace zenmar::kcp
