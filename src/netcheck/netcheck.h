// The NAT probe: one STUN binding request from the shared UDP socket to
// each of a few STUN servers (the relay nodes' STUN ports), the public
// addresses they report, and from them our global IPv4 and IPv6 address
// texts and our NAT mapping type.
//
// GetReport blocks its caller until every probe has ended, but no thread
// waits per probe: requests go out from the caller's thread, answers
// complete their probe from the receive path (ReceiveSTUNPacket), and the
// one deadline of the report is a timer on the TimerQueue (or the end of
// the caller's context). One request per server, no retransmission: a lost
// request or answer costs that server the whole deadline.
//
// Thread safety: GetReport may be called from any thread, one report at a
// time per Client (a second concurrent call fails). ReceiveSTUNPacket may
// be called from any thread at any time and never blocks: it takes two
// short locks and never sends. The TimerQueue must outlive the Client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer_queue.h"
#include "define/address_book.h"
#include "logger/logger.h"
#include "netip/addr_port.h"

namespace zenmar::portmapper {
class Client;
}  // namespace zenmar::portmapper

namespace zenmar::netcheck {

// A report lasts at most this long, whatever the caller's context allows
// (the binding gives it 2 s).
inline constexpr std::chrono::seconds kReportTimeout{20};

struct Report {
  // Unknown unless two IPv4 answers were compared: EndpointIndependent when
  // every IPv4 answer matched the one before it, EndpointDependent (for
  // good) once two consecutive ones differed.
  define::NatType4787 NatType = define::NatType4787::Unknown;
  std::string GlobalV4;  // "203.0.113.5:500", the last IPv4 answer; "" when none
  std::string GlobalV6;  // "[2001:db8::1]:500"; "" when none
  std::string String() const;
};

// Sends one datagram from the shared socket; returns the bytes sent.
using SendFn = std::function<Result<std::size_t>(std::span<const uint8_t> datagram, const netip::AddrPort& dst)>;

// "invalid concurrent call to GetReport"
const Error& ErrConcurrentGetReport();

class Client {
 public:
  // port_mapper is only carried for the binding, which asks it for
  // mappings; the probe itself never uses it (may be null).
  Client(SendFn send, base::TimerQueue& timers, portmapper::Client* port_mapper = nullptr,
         logger::Logs logs = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  portmapper::Client* PortMapper() const { return port_mapper_; }

  // Probes every server at once and returns when all have answered or the
  // deadline passed: kReportTimeout on the queue's clock, or the caller's
  // context (its deadline, or its cancellation: then the probes still
  // waiting end without an address). A report comes back even when every
  // probe failed.
  Result<Report> GetReport(const Context& ctx, std::span<const netip::AddrPort> servers);

  // For every datagram stun::Is() accepted on the shared socket.
  void ReceiveSTUNPacket(std::span<const uint8_t> datagram, const netip::AddrPort& src);

 private:
  struct ReportState;

  SendFn send_;
  base::TimerQueue& timers_;
  portmapper::Client* port_mapper_;
  logger::Logs logs_;
  std::mutex mu_;                        // guards cur_
  std::shared_ptr<ReportState> cur_;     // the report in progress, if any
};

}  // namespace zenmar::netcheck
