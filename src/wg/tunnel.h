// Tunnel: the running WireGuard device. It joins the protocol core
// (wg::Device) to a packet device (tun::Device) and a transport binding
// (wg::Bind) and moves packets between them with its own threads:
//
//   TUN reader     reads a batch of packets, encrypts each in place (the
//                  packet is read behind room for the transport header),
//                  groups the datagrams by endpoint and hands each group to
//                  Bind::Send in one call. Runs from create to Close;
//                  packets read while down are dropped.
//   receivers      one per receive function of the open binding: a batch of
//                  datagrams, decrypted in place, written to the TUN device
//                  as one batch. Run from Up to Down.
//   timers         runs the core's timers and sends what they produce.
//   events         follows the TUN device's up/down events (up brings the
//                  device up, down takes it down).
//
// The core is one lock-protected object: a thread takes the lock once per
// batch, never across I/O. Buffers are allocated once per thread (a batch
// of fixed-size slots): the steady data path does not allocate.
//
// Configuration (IpcSet/IpcGet) uses the cross-platform text protocol;
// endpoints are texts that the binding parses. Roaming is off unless
// enabled: an endpoint set by configuration stays.
//
// Thread safety: every public member may be called from any thread. Close
// ends every thread; it is idempotent and the destructor calls it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "logger/logger.h"
#include "tun/device.h"
#include "wg/bind.h"
#include "wg/device.h"

namespace zenmar::wg {

class Tunnel {
 public:
  // Starts down, with the TUN reader, timer and event threads running.
  // Logs its verbose lines through log.Debug and its failures through
  // log.Error.
  // `on_removed` runs (on the TUN reader's thread) when the TUN device
  // fails for good, e.g. because the interface was deleted.
  Tunnel(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind, logger::Logs log,
         std::function<void()> on_removed = {}, base::Clock& clock = base::system_clock());
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  void DisableRoaming();
  // Opens the binding on the configured listen port and starts receiving.
  // Idempotent.
  Status Up();
  // Closes the binding and joins the receivers. Idempotent.
  Status Down();
  // Down, then closes the TUN device and joins every thread. Idempotent.
  void Close();
  bool is_up() const { return up_.load(); }
  bool is_closed() const { return closed_.load(); }

  // Applies a "set=1" body (without the "set=1" line). A new listen port
  // rebinds at once when up; a new fwmark goes to the binding.
  Status IpcSet(std::string_view body);
  // The "get=1" dump, without the errno line.
  std::string IpcGet();

  tun::Device& tun() { return *tun_; }
  Bind& bind() { return *bind_; }
  // Runs fn on the core under its lock (tests, statistics).
  template <class F>
  auto with_core(F&& fn) {
    std::lock_guard lock(core_mu_);
    return fn(core_);
  }

  // Bytes of a packet slot: transport header, up to 4000 bytes of packet
  // (MTUs up to 4000), padding and tag. A batch of 128 slots is 512 KiB.
  static constexpr std::size_t kSlotSize = 4096;

 private:
  void tun_reader();
  void receiver(ReceiveFunc fn);
  void timer_loop();
  void event_loop();
  Status up_locked();
  void down_locked();
  // Resolves an endpoint text to the binding's endpoint (cached); core lock held.
  Endpoint* endpoint_locked(std::string_view text);
  // Sends datagrams the core produced on its own; called without the core lock.
  void send_outgoing(std::vector<Outgoing>& out);
  void write_tun(std::span<const std::span<uint8_t>> bufs);

  logger::Logs log_;
  std::unique_ptr<tun::Device> tun_;
  std::unique_ptr<Bind> bind_;
  std::function<void()> on_removed_;
  base::Clock& clock_;

  // Lock order: close_mu_, state_mu_ (Up/Down/Close/IpcSet) before core_mu_; tun_write_mu_ alone.
  std::mutex close_mu_;
  std::mutex state_mu_;
  std::mutex core_mu_;
  std::mutex tun_write_mu_;
  Device core_;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, EndpointPtr, StringHash, std::equal_to<>> endpoints_;
  uint16_t bound_port_ = 0;
  uint32_t mark_ = 0;

  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  base::Context ctx_;
  std::vector<base::Task> receivers_;
  base::Task tun_task_, timer_task_, event_task_;
};

}  // namespace zenmar::wg
