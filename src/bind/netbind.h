// NetBind: the transport under the agent's WireGuard device. Sends go to a
// member's best direct address over the shared UDP socket or, when there
// is none, through the link (relay nodes). Everything arriving on the
// socket is sorted: STUN answers go to the NAT probe, ping probes are
// answered and teach the mesh the sender's address, relay frames that
// members forward directly are passed on or unwrapped (when IPForward is
// 1), and the rest are WireGuard datagrams attributed to members.
//
// It also discovers our own addresses (STUN through the relay nodes, the
// gateway's port mapping, local interfaces) and offers them to the members.
// Discovery runs as jobs on `post` and waits between runs on the timer
// queue, never on threads of its own; requests from several sources (the
// mesh rounds, the port mapper, new node connections) coalesce into one
// series, so no two runs (and no two NAT probe reports) ever overlap.
//
// Setup order (the mesh needs the binding's prober and ReSTUN, the binding
// needs the mesh): NetBind::create, then p2p::Mesh::create with
// env.prober = &bind->prober() and env.restun = [b] { b->ReSTUN(ctx); },
// then bind->SetMesh(mesh) (which makes the link, the single link in
// "single" mode and the multi link otherwise, and installs it as the
// mesh's link); then hand the binding to the device.
//
// Thread safety: as for wg::Bind. `mu_` guards the sockets and offload
// flags and is never held during a system call. Background jobs hold a
// weak reference and do nothing once the binding is gone; the owner closes
// the worker pool and timer queue after the binding's last use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrent_map.h"
#include "base/context.h"
#include "base/timer_queue.h"
#include "bind/relays.h"
#include "bind/link_conn.h"
#include "bind/multi_link.h"
#include "bind/single_link.h"
#include "bind/udp.h"
#include "define/address_book.h"
#include "define/peer.h"
#include "interfaces/interfaces.h"
#include "netcheck/netcheck.h"
#include "p2p/interfaces.h"
#include "p2p/mesh.h"
#include "ping/queue.h"
#include "uniaddr/uniaddr.h"
#include "wg/bind.h"

namespace zenmar::portmapper {
class Client;
}

namespace zenmar::bind {

// The device's handle of a member: the mesh peer. Its text is the member's
// peer id; its bytes (what cookies are bound to) are the id too, so they
// stay the same while the member's best address changes.
class Endpoint final : public wg::Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<p2p::MeshPeer> peer);
  void ClearSrc() override {}
  const std::string& DstToString() const override { return text_; }
  std::span<const uint8_t> DstToBytes() const override { return bytes_; }
  netip::Addr DstIP() const override;
  uint16_t Port() const { return peer_->Port(); }
  const std::shared_ptr<p2p::MeshPeer>& peer() const { return peer_; }
  // The member on the link: its hardware address, port 1.
  const uniaddr::UniAddr& uni() const { return uni_; }

 private:
  std::shared_ptr<p2p::MeshPeer> peer_;
  std::string text_;
  std::array<uint8_t, 8> bytes_{};
  uniaddr::UniAddr uni_;
};

// "disabled UDP GSO on %s, NIC(s) may not support checksum offload",
// wrapping the retry's error when there was one.
Error ErrUDPGSODisabled(const std::string& onLaddr, const std::optional<Error>& retry);

// The add rule of our own address book: drops invalid and loopback
// addresses, addresses inside our own subnet prefixes, and an address and
// port already added under any type (so the first type wins).
class AddressBookBuilder {
 public:
  AddressBookBuilder(netip::Prefix own4, netip::Prefix own6) : own4_(std::move(own4)), own6_(std::move(own6)) {}
  bool add(const netip::AddrPort& ap, define::AddressType type);
  const std::vector<define::AddressBook>& book() const { return book_; }

 private:
  netip::Prefix own4_, own6_;
  std::vector<define::AddressBook> book_;
};

using DirectPingQueue = ping::Queue<netip::AddrPort>;

class NetBind final : public wg::Bind, public std::enable_shared_from_this<NetBind> {
 public:
  struct Deps {
    Context ctx = Context::background();      // the agent's; every background job runs under it
    std::function<define::Peer()> self;       // our own peer record, as it is now
    std::string link_mode;                    // the subnet's LinkMode
    Relays* relays = nullptr;
    base::TimerQueue* timers = nullptr;       // ping deadlines, discovery pauses
    PostFn post;                              // short jobs (a worker pool); inline when empty
    // Own-address sources; each defaults to the real one (port mapping
    // client on the likely home router, the host's interfaces, DNS).
    std::function<std::optional<netip::AddrPort>()> port_mapping;
    std::function<void(uint16_t)> set_local_port;
    std::function<Result<interfaces::LocalAddrs>()> local_addresses;
    std::function<Result<netip::AddrPort>(const std::string& hostport, int family)> resolve;
  };

  static std::shared_ptr<NetBind> create(Deps deps);
  ~NetBind() override;

  void SetMesh(std::shared_ptr<p2p::Mesh> mesh);
  const std::shared_ptr<p2p::Mesh>& mesh() const { return mesh_; }
  // The two ping queues as the mesh's prober.
  p2p::Prober& prober() { return prober_; }
  // The relay link: the single link in single mode, else the multi link.
  LinkConn& link() { return *link_; }
  // The multi link when it is the link (null in single mode).
  MultiLink* multi_link() { return multi_; }
  netcheck::Client& netChecker() { return *netcheck_; }
  DirectPingQueue& direct_ping() { return *direct_ping_; }
  RelayPingQueue& relay_ping() { return *relay_ping_; }

  // wg::Bind
  Result<wg::OpenResult> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> bufs, wg::Endpoint& ep) override;
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  std::size_t BatchSize() const override { return kBatch; }

  uint16_t LocalPort() const;
  // Own-address discovery. A request asks for `repeats` + 1 runs, about a
  // second apart (ReSTUN: 3 repeats). Requests coalesce into one series
  // and runs never overlap: a request while a run is in progress gets all
  // of its runs after that run; one during the pause between two runs
  // joins the series (which then lasts as long as the longest request).
  void ReSTUN(const Context& ctx);
  void UpdateAddress(const Context& ctx, int repeats);
  // Runs of the current series still to start (0 when idle), for tests.
  int pending_updates() const;
  struct Determined {
    define::NatType4787 nat = define::NatType4787::Unknown;
    std::vector<define::AddressBook> book;
  };
  Result<Determined> determineAddress(const Context& ctx);

  // Direct send of one datagram from the socket of dst's family.
  Result<std::size_t> sendUDP(std::span<const uint8_t> datagram, const netip::AddrPort& dst);

  // The receive path after the system call: sorts datagrams [0, n) of a
  // batch in place (sizes set to 0 for those taken out, eps set for the
  // WireGuard datagrams whose sender is known). Public for the fuzzer.
  // Attribution of the last sender, per receive function: in steady
  // traffic a datagram comes from the member that sent the one before, at
  // its best address, and is attributed without scanning the mesh.
  struct SortCache {
    netip::AddrPort last;
    std::shared_ptr<p2p::MeshPeer> peer;
    wg::EndpointPtr ep;
  };
  void sort_batch(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                  std::span<wg::EndpointPtr> eps, std::span<const netip::AddrPort> sources, std::size_t n,
                  SortCache& cache);
  std::unique_ptr<SortCache> new_sort_cache() const;

  // The relay receive function.
  Result<ReadResult> read_relay(std::span<uint8_t> buf);
  Result<std::size_t> receive_relay(std::span<const std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::span<wg::EndpointPtr> eps);

  // The endpoint object of a member (one per member, reused).
  wg::EndpointPtr endpoint_of(const std::shared_ptr<p2p::MeshPeer>& peer);

 private:
  explicit NetBind(Deps deps);
  void init();
  void make_link();
  Result<std::size_t> relay_send(std::span<const uint8_t> packet, const ping::PeerNode& dst);
  void run_update();
  void post(std::function<void()> fn);
  PostFn link_post();
  uint64_t self_id() const { return d_.self().ID; }

  class PingProber : public p2p::Prober {
   public:
    explicit PingProber(NetBind* b) : b_(b) {}
    void ping_direct(const netip::AddrPort& dst, uint64_t self, base::Clock::time_point deadline,
                     p2p::ProbeDone done) override;
    void ping_relay(const p2p::PeerNode& dst, uint64_t self, base::Clock::time_point deadline,
                    p2p::ProbeDone done) override;

   private:
    NetBind* b_;
  };

  struct Sockets {
    SocketPtr udp4, udp6;
    SocketPtr express4, express6;  // receive only; either may be absent
    bool holds(const SocketPtr& sock) const {
      return sock && (sock == udp4 || sock == udp6 || sock == express4 || sock == express6);
    }
    bool tx4 = false, rx4 = false, tx6 = false, rx6 = false;
  };
  Sockets sockets() const;
  std::unique_ptr<MsgBatch> take_batch();
  void give_batch(std::unique_ptr<MsgBatch> b);

  Deps d_;
  std::shared_ptr<p2p::Mesh> mesh_;
  std::unique_ptr<DirectPingQueue> direct_ping_;
  std::unique_ptr<RelayPingQueue> relay_ping_;
  std::shared_ptr<LinkConn> link_;
  MultiLink* multi_ = nullptr;  // link_, when it is the multi link
  std::unique_ptr<portmapper::Client> port_mapper_;
  std::unique_ptr<netcheck::Client> netcheck_;
  PingProber prober_{this};

  mutable std::mutex mu_;  // guards s_
  Sockets s_;
  std::atomic<bool> open_{false};

  // The discovery series. busy: a run is in progress or the pause before
  // the next one is pending (so the series needs no new start).
  mutable std::mutex update_mu_;
  bool update_busy_ = false;
  int update_left_ = 0;   // runs still to start
  Context update_ctx_ = Context::background();  // of the latest request

  std::mutex batches_mu_;
  std::vector<std::unique_ptr<MsgBatch>> batches_;

  base::ConcurrentMap<uint64_t, wg::EndpointPtr> endpoints_;
};

}  // namespace zenmar::bind
