// FakeKernel: plays the kernel's side of a netlink socket in tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlink/socket.h"
#include "netlink/message.h"

namespace zenmar::netlink::testing {

// Plays the kernel on a socketpair: every datagram received is answered
// with what `answer` returns for it (a list of datagrams).
class FakeKernel {
 public:
  using Answer = std::function<std::vector<std::vector<uint8_t>>(const std::vector<Message>&)>;
  explicit FakeKernel(Answer answer) : answer_(std::move(answer)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ours_ = sv[0];
    peer_ = sv[1];
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        MessageReader r(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        std::vector<Message> msgs;
        Message m;
        while (r.next(m)) msgs.push_back(m);
        for (const auto& d : answer_(msgs)) (void)::send(peer_, d.data(), d.size(), 0);
      }
    });
  }
  ~FakeKernel() {
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
  }
  Socket conn() { return Socket::adopt(ours_); }

 private:
  Answer answer_;
  int ours_ = -1, peer_ = -1;
  std::thread thread_;
};

}  // namespace zenmar::netlink::testing
