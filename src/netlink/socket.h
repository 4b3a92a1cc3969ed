// Socket: one AF_NETLINK datagram socket (NETLINK_ROUTE,
// NETLINK_GENERIC or NETLINK_NETFILTER) and the request/answer exchange on
// it.
//
// execute() sends one request and reads the answer that belongs to it
// (matched by sequence number; anything else still queued from an earlier,
// abandoned exchange is skipped):
//   - a dump (NLM_F_DUMP) is read until NLMSG_DONE, over as many datagrams
//     as the kernel needs;
//   - a request with NLM_F_ACK is read until its acknowledgement;
//   - any other request until its first answer.
// Every data message goes to the callback; NLMSG_ERROR with a non-zero code
// fails the exchange with that errno as the error's identity (so callers
// test is(err, std::errc::file_exists)). Answers are waited for at most 10
// seconds.
//
// Thread safety: a Socket belongs to one thread at a time. It lives in the
// network namespace of the thread that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "netlink/message.h"

namespace zenmar::netlink {

class Socket {
 public:
  using Callback = std::function<Status(const Message&)>;

  // Opens a socket of this netlink protocol, bound to a kernel-chosen port.
  static Result<Socket> open(int protocol);
  // Takes over any connected datagram socket that carries netlink messages
  // (tests talk to a socketpair that plays the kernel).
  static Socket adopt(int fd);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  void close();
  int fd() const { return fd_; }
  // The sequence number the next request will carry.
  uint32_t next_seq() const { return seq_; }

  // Asks the kernel for strict checking of dump requests (generic netlink
  // families and newer route dumps honour header filters then).
  Status set_strict_check(bool on);

  Status execute(const MessageBuilder& request, const Callback& on_message = {});

 private:
  explicit Socket(int fd);
  Status receive(std::size_t& len);

  int fd_ = -1;
  uint32_t seq_ = 1;
  std::vector<uint8_t> buf_;
};

}  // namespace zenmar::netlink
