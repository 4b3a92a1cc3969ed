#include "bind/multi_link.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/errc.h"
#include "base/timer_queue.h"
#include "bind/bind_test_util.h"
#include "bind/netbind.h"
#include "proto/frame.h"

namespace zenmar::bind {
namespace {

using namespace std::chrono_literals;
using testing::MeshKit;
using testing::member;

// Datagrams in flight towards one side, as (sender id, bytes).
class Inbox {
 public:
  void push(uint64_t from, std::span<const uint8_t> p) {
    std::lock_guard l(mu_);
    if (closed_) return;
    q_.emplace_back(from, std::vector<uint8_t>(p.begin(), p.end()));
    cv_.notify_one();
  }
  std::optional<std::pair<uint64_t, std::vector<uint8_t>>> pop() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> q_;
  bool closed_ = false;
};

// The agent's relay queues in memory: what the single link queues goes to
// `out` (the relay node's forwarding), what arrives for us waits in `in`.
struct PipeRelays : Relays {
  bool HasNode(uint64_t) override { return true; }
  bool RelayOpen(uint64_t) override { return true; }
  Result<std::size_t> RelayWrite(uint64_t, std::span<const uint8_t>, const uniaddr::UniAddr&) override {
    return base::fail(Error("synchronous write in async mode"));
  }
  Status Enqueue(std::span<const uint8_t> p, const uniaddr::UniAddr& dst) override {
    if (!blackhole && out) out(dst, p);
    return base::ok();
  }
  Result<RelayRead> Receive(std::span<uint8_t> buf) override {
    auto got = in.pop();
    if (!got) return base::fail(ErrClosedPipe());
    RelayRead r;
    r.node = 3;
    r.reply.N = std::min(buf.size(), got->second.size());
    std::memcpy(buf.data(), got->second.data(), r.reply.N);
    r.reply.Addr = std::make_shared<uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(got->first, 1));
    return r;
  }
  void CountWrite(uint64_t) override {}
  void CountRead(uint64_t) override {}
  std::vector<define::Node> Nodes() override { return {}; }

  std::function<void(const uniaddr::UniAddr& dst, std::span<const uint8_t>)> out;
  std::atomic<bool> blackhole{false};
  Inbox in;
};

// One agent: its mesh, relay queues and multi link.
struct Side {
  const uint64_t self;
  MeshKit kit;
  PipeRelays relays;
  std::shared_ptr<MultiLink> link;

  explicit Side(uint64_t id, std::size_t budget = kSendBudget) : self(id) {
    kit.self = member(id);
    SingleLink::Deps ld;
    ld.mesh = kit.mesh;
    ld.relays = &relays;
    ld.self_id = [id] { return id; };
    ld.async = true;
    MultiLink::Deps md;
    md.single = std::make_shared<SingleLink>(std::move(ld));
    md.registered = [m = kit.mesh](uint64_t member) { return m->LookupPeer(member) != nullptr; };
    md.member_of = [m = kit.mesh](const mac::HardwareAddr& hw) -> std::optional<uint64_t> {
      auto p = m->LookupPeerByHardwareAddr(hw.bytes());
      if (!p) return std::nullopt;
      return p->id();
    };
    md.send_budget = budget;
    link = std::make_shared<MultiLink>(std::move(md));
  }
  // The mesh tells the link of its members and serves it when its loop
  // starts.
  void attach() { kit.mesh->SetLink(link); }
  void up() { kit.mesh->Up(); }
  ~Side() {
    relays.in.close();  // ends the listener's packet reader
    (void)link->Close();
  }
};

// The relay node forwards by hardware address, as a real one does.
void wire(Side& a, Side& b) {
  a.relays.out = [&a, &b](const uniaddr::UniAddr& dst, std::span<const uint8_t> p) {
    if (dst.HardwareAddr() == mac::FromPeerID(b.self)) b.relays.in.push(a.self, p);
  };
  b.relays.out = [&a, &b](const uniaddr::UniAddr& dst, std::span<const uint8_t> p) {
    if (dst.HardwareAddr() == mac::FromPeerID(a.self)) a.relays.in.push(b.self, p);
  };
}

uniaddr::UniAddr uni(uint64_t id) { return uniaddr::ParsePeerIDPort(id, 1); }

std::vector<uint8_t> datagram(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
  return d;
}

struct Got {
  std::vector<uint8_t> bytes;
  uniaddr::UniAddr from;
};
std::optional<Got> read_within(MultiLink& l, std::size_t bufsize, std::chrono::milliseconds wait = 5000ms) {
  std::vector<uint8_t> buf(bufsize);
  auto r = l.ReadFor(buf, wait);
  if (!r) return std::nullopt;
  buf.resize(r->n);
  return Got{std::move(buf), r->addr};
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::string thread_names() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      out += name + " ";
    }
    closedir(d);
  }
  return out;
}

std::size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// ---- delivery ----

TEST(MultiLink, DatagramsArriveInOrderEachWithItsLengthFromTheMember) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  struct Case {
    std::size_t len;
    std::size_t buf;
    std::size_t want;
  };
  const Case cases[] = {
      {1, 2048, 1},         // smallest
      {1420, 2048, 1420},   // a WireGuard datagram
      {1326, 2048, 1326},   // exactly one segment's payload with its header split off
      {5000, 8192, 5000},   // spans several segments
      {3000, 1000, 1000},   // longer than the reader's buffer: cut, the rest discarded
      {65535, 65535, 65535},  // the largest frame
      {17, 64, 17},         // the stream is still in step after the cut frame
  };
  for (const auto& c : cases) ASSERT_EQ(*a.link->WriteTo(datagram(c.len, uint8_t(c.len)), uni(2)), c.len);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto got = read_within(*b.link, c.buf);
    ASSERT_TRUE(got) << "drops " << a.link->Drops() << " queued " << a.link->send_buffered_bytes(2) << " b sessions "
                     << b.link->session_count() << " b readers " << b.link->reader_count();
    auto want = datagram(c.len, uint8_t(c.len));
    want.resize(c.want);
    EXPECT_EQ(got->bytes, want);
    EXPECT_EQ(got->from.PeerID(), 1u);
    EXPECT_EQ(got->from.String(), uni(1).String());
  }
  // And the other way round on the same sessions.
  ASSERT_EQ(*b.link->WriteTo(datagram(100, 9), uni(1)), 100u);
  auto back = read_within(*a.link, 2048);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, datagram(100, 9));
  EXPECT_EQ(back->from.PeerID(), 2u);
  EXPECT_EQ(a.link->Drops(), 0u);
}

// A session a member with an id past 2^32 opens names it by hardware
// address only; the reader must still be the member's (registered under
// its full id) for anything to be delivered, both ways.
TEST(MultiLink, MembersWithWideIdsExchangeDatagrams) {
  Side a(testing::kHugeId), b(testing::kWideId);
  wire(a, b);
  a.attach();
  a.kit.add(testing::kWideId);
  b.kit.add(testing::kHugeId);  // registered before the link is attached: no AddPeer
  b.attach();
  a.up();
  b.up();
  ASSERT_TRUE(a.link->WriteTo(datagram(300, 3), uni(testing::kWideId)));
  auto got = read_within(*b.link, 2048);
  ASSERT_TRUE(got) << "b readers " << b.link->reader_count();
  EXPECT_EQ(got->bytes, datagram(300, 3));
  EXPECT_EQ(got->from.HardwareAddr(), mac::FromPeerID(testing::kHugeId));
  ASSERT_TRUE(b.link->WriteTo(datagram(200, 4), uni(testing::kHugeId)));
  auto back = read_within(*a.link, 2048);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, datagram(200, 4));
  EXPECT_EQ(b.link->reader_count(), 1u);
  EXPECT_EQ(a.link->reader_count(), 1u);
}

TEST(MultiLink, OversizeDatagramIsRefused) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  a.kit.add(2);
  a.up();
  auto r = a.link->WriteTo(datagram(65536, 1), uni(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), proto::ErrMessageTooLong()));
  EXPECT_NE(r.error().text().find("pack msg"), std::string::npos);
}

TEST(MultiLink, AddPeerTwiceStartsOneReader) {
  Side b(2);
  b.kit.add(1);
  b.kit.add(5);
  b.up();
  ASSERT_TRUE(b.link->Serve(Context::background()));
  b.link->AddPeer(1);
  b.link->AddPeer(1);
  b.link->AddPeer(5);
  // The manager takes identifiers in order: once 5 has a reader, both
  // AddPeer(1) were handled.
  ASSERT_TRUE(eventually([&] { return b.link->reader_count() == 2; }));
  b.link->AddPeer(1);
  b.link->AddPeer(5);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.link->reader_count(), 2u);
}

TEST(MultiLink, IncomingSessionGetsAReaderWithoutAddPeer) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  a.kit.add(2);
  b.kit.add(1);  // registered before the link is attached: no AddPeer
  b.attach();
  a.up();
  b.up();
  EXPECT_EQ(b.link->reader_count(), 0u);
  ASSERT_TRUE(a.link->WriteTo(datagram(300, 3), uni(2)));
  auto got = read_within(*b.link, 2048);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, datagram(300, 3));
  EXPECT_EQ(b.link->reader_count(), 1u);
}

TEST(MultiLink, RemovedMemberIsNotDeliveredAnyMore) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  ASSERT_TRUE(a.link->WriteTo(datagram(200, 1), uni(2)));
  ASSERT_TRUE(read_within(*b.link, 2048));
  // Queued on b's side but not read yet when the member goes.
  ASSERT_TRUE(a.link->WriteTo(datagram(200, 2), uni(2)));
  ASSERT_TRUE(eventually([&] { return b.link->session_count() == 1 && b.link->reader_count() == 1; }));
  std::this_thread::sleep_for(100ms);  // the frame reaches b's reader
  b.kit.mesh->DeletePeer(1);           // calls RemovePeer(1)
  ASSERT_TRUE(a.link->WriteTo(datagram(200, 3), uni(2)));
  EXPECT_FALSE(read_within(*b.link, 2048, 500ms));
  EXPECT_TRUE(eventually([&] { return b.link->reader_count() == 0; }));
}

TEST(MultiLink, SessionsFromNonMembersAreNotDeliveredNorKept) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);  // b does not know member 1
  a.up();
  b.up();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.link->WriteTo(datagram(100, uint8_t(i)), uni(2)));
  EXPECT_FALSE(read_within(*b.link, 2048, 500ms));
  // Its reader ended and closed the session (a's retransmissions may open
  // short-lived ones again: each ends the same way).
  a.relays.blackhole = true;
  EXPECT_TRUE(eventually([&] { return b.link->reader_count() == 0 && b.link->session_count() == 0; }));
}

// A session whose stream does not start with a frame header is dropped;
// the member's next session works.
TEST(MultiLink, BrokenFramingClosesTheSessionAndANewOneWorks) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  auto l = a.link->listener();
  ASSERT_TRUE(l);
  auto [s, existed] = l->OpenConn(std::make_shared<UniPacketAddr>(uni(2)));
  ASSERT_FALSE(existed);
  const uint8_t garbage[] = {0, 0, 0, 0, 0, 5, 0xFF, 0xFB, 1, 2, 3, 4, 5};
  ASSERT_TRUE(s->Write(garbage));
  EXPECT_FALSE(read_within(*b.link, 2048, 500ms));
  // a starts over with a fresh conversation (sequence 0 replaces b's side).
  ASSERT_TRUE(a.link->listener()->CloseConn(UniPacketAddr(uni(2))));
  ASSERT_TRUE(a.link->WriteTo(datagram(64, 4), uni(2)));
  auto got = read_within(*b.link, 2048);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, datagram(64, 4));
}

// ---- bounded memory ----

TEST(MultiLink, MemberThatStopsAcknowledgingStaysWithinTheBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  Side a(1, kBudget), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  ASSERT_TRUE(a.link->WriteTo(datagram(100, 1), uni(2)));
  ASSERT_TRUE(read_within(*b.link, 2048));
  a.relays.blackhole = true;  // nothing reaches b, so nothing is acknowledged
  std::size_t peak = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = a.link->WriteTo(datagram(1400, uint8_t(i)), uni(2));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1400u);  // the device sees success, dropped or not
    peak = std::max(peak, a.link->send_buffered_bytes(2));
  }
  EXPECT_LE(peak, kBudget);
  EXPECT_GT(peak, kBudget / 2);  // it did fill up to the budget
  // 2000 × 1408 bytes is about 2.8 MB: most had to go.
  EXPECT_GT(a.link->Drops(), 1500u);
}

// ---- lifecycle ----

TEST(MultiLink, ListenerLosingItsConnectionUnderReaders) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  ASSERT_TRUE(a.link->WriteTo(datagram(100, 1), uni(2)));
  ASSERT_TRUE(read_within(*b.link, 2048));
  b.relays.in.close();  // the agent's receive queue closes
  // The readers see the read error and reopen; nothing spins or crashes,
  // and Close still ends everything.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.link->reader_count(), 1u);
  EXPECT_TRUE(b.link->Close());
  EXPECT_EQ(b.link->reader_count(), 0u);
  EXPECT_EQ(b.link->session_count(), 0u);
  std::vector<uint8_t> buf(100);
  EXPECT_FALSE(b.link->ReadFrom(buf));
}

void close_cycle(std::size_t before) {
  Side a(1), b(2);
  wire(a, b);
  a.attach();
  b.attach();
  for (uint64_t m = 10; m < 20; ++m) a.kit.add(m);
  a.kit.add(2);
  b.kit.add(1);
  a.up();
  b.up();
  ASSERT_TRUE(a.link->WriteTo(datagram(100, 1), uni(2)));
  ASSERT_TRUE(read_within(*b.link, 2048));
  EXPECT_TRUE(eventually([&] { return a.link->reader_count() == 11; }));
  EXPECT_GT(thread_count(), before);
  a.relays.in.close();
  b.relays.in.close();
  EXPECT_TRUE(a.link->Close());
  EXPECT_TRUE(b.link->Close());
  EXPECT_EQ(a.link->session_count(), 0u);
  EXPECT_EQ(b.link->session_count(), 0u);
  EXPECT_EQ(a.link->reader_count(), 0u);
  // A second Close changes nothing.
  EXPECT_TRUE(a.link->Close());
  // Nothing is written after Close.
  EXPECT_FALSE(a.link->WriteTo(datagram(10, 1), uni(2)));
}

TEST(MultiLink, CloseEndsEverythingItStarted) {
  // The first cycle also starts what the process keeps for good (the KCP
  // scheduler, the mesh's deadline timers); the second must leave nothing.
  close_cycle(thread_count());
  const std::size_t before = thread_count();
  close_cycle(before);
  // Idle workers of the process-wide task lists retire on their own and
  // may leave during the cycle: the link must add none, not keep them.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count() << " vs " << before << ": "
                                                                   << thread_names();
}

// ---- wiring into the binding and the mesh ----

TEST(MultiLink, BindingChoosesTheLinkByLinkModeAndTheMeshDrivesIt) {
  struct Case {
    std::string mode;
    bool multi;
  };
  for (const Case& c : {Case{"", true}, Case{"kcp", true}, Case{"multi", true}, Case{"single", false}}) {
    SCOPED_TRACE(c.mode);
    MeshKit kit;
    testing::FakeRelays relays;  // its receive queue is closed: the listener's reader ends at once
    base::TimerQueue timers{kit.clock, base::TimerQueue::Drive::Manual};
    NetBind::Deps d;
    d.self = [&kit] { return kit.self; };
    d.link_mode = c.mode;
    d.relays = &relays;
    d.timers = &timers;
    d.port_mapping = [] { return std::optional<netip::AddrPort>(); };
    d.local_addresses = [] { return Result<interfaces::LocalAddrs>(interfaces::LocalAddrs{}); };
    auto bind = NetBind::create(std::move(d));
    bind->SetMesh(kit.mesh);
    ASSERT_EQ(bind->multi_link() != nullptr, c.multi);
    EXPECT_EQ(kit.mesh->link().get(), &bind->link());
    if (!c.multi) continue;
    MultiLink& ml = *bind->multi_link();
    kit.add(7);
    kit.add(8);
    EXPECT_FALSE(ml.listener());  // not served before the mesh loop starts
    kit.mesh->Up();
    EXPECT_TRUE(ml.listener());
    EXPECT_TRUE(eventually([&] { return ml.reader_count() == 2; }));
    kit.mesh->DeletePeer(8);  // RemovePeer; the reader ends with the member
    EXPECT_TRUE(eventually([&] { return ml.reader_count() == 1; }));
    kit.add(8);  // stored again: read again
    EXPECT_TRUE(eventually([&] { return ml.reader_count() == 2; }));
  }
}

// ---- scale ----

// A far end holding one KCP session per member, as the members' agents
// would: it answers every frame it gets with the same frame.
struct FarEnd final : kcp::DatagramConn {
  Side& hub;
  Inbox in;
  std::shared_ptr<kcp::Listener> l;
  base::Task echo;
  explicit FarEnd(Side& h) : hub(h) {}
  base::Result<Packet> ReadFrom(std::span<uint8_t> buf) override {
    auto got = in.pop();
    if (!got) return base::fail(base::ErrNetClosed());
    const std::size_t n = std::min(buf.size(), got->second.size());
    std::memcpy(buf.data(), got->second.data(), n);
    return Packet{n, std::make_shared<UniPacketAddr>(uni(got->first))};
  }
  // Sessions the far listener made for late datagrams outlive the test's
  // hub: once closed, nothing reaches it any more.
  base::Status WriteTo(std::span<const uint8_t> d, const kcp::PacketAddr& to) override {
    std::lock_guard lock(mu);
    if (closed) return base::fail(base::ErrNetClosed());
    hub.relays.in.push(dynamic_cast<const UniPacketAddr&>(to).uni().PeerID(), d);
    return base::ok();
  }
  base::Status Close() override {
    std::lock_guard lock(mu);
    closed = true;
    in.close();
    return base::ok();
  }
  std::mutex mu;
  bool closed = false;
  kcp::AddrPtr LocalAddr() const override { return std::make_shared<UniPacketAddr>(uni(0)); }
  void SetReadDeadline(time_point) override {}
  void SetWriteDeadline(time_point) override {}
};

struct Figures {
  std::size_t threads;
  std::size_t rss;
};

Figures run_members(std::size_t members) {
  Side hub(1);
  auto far = std::make_shared<FarEnd>(hub);
  hub.relays.out = [far](const uniaddr::UniAddr& dst, std::span<const uint8_t> p) { far->in.push(dst.PeerID(), p); };
  hub.attach();
  for (uint64_t m = 2; m < 2 + members; ++m) hub.kit.add(m);
  hub.up();
  far->l = kcp::Listener::ServeConn(10, 0, far);
  // Every member sends three frames; the hub reads them all.
  std::vector<std::shared_ptr<kcp::UDPSession>> sessions;
  for (uint64_t m = 2; m < 2 + members; ++m) {
    auto [s, existed] = far->l->OpenConn(std::make_shared<UniPacketAddr>(uni(m)));
    s->SetStreamMode(true);
    for (int i = 0; i < 3; ++i) {
      auto payload = datagram(1000, uint8_t(m + i));
      auto h = *proto::Header(0, payload.size());
      const std::span<const uint8_t> pieces[] = {h, payload};
      EXPECT_TRUE(s->WriteBuffers(pieces));
    }
    sessions.push_back(s);
  }
  std::map<uint64_t, int> seen;
  for (std::size_t i = 0; i < members * 3; ++i) {
    auto got = read_within(*hub.link, 2048);
    EXPECT_TRUE(got);
    if (!got) break;
    const uint64_t m = got->from.PeerID();
    EXPECT_EQ(got->bytes, datagram(1000, uint8_t(m + seen[m]))) << m;  // per member in order
    ++seen[m];
  }
  // The hub writes to every member too (sessions exist on both sides).
  for (uint64_t m = 2; m < 2 + members; ++m) EXPECT_TRUE(hub.link->WriteTo(datagram(500, 1), uni(m)));
  EXPECT_EQ(seen.size(), members);
  EXPECT_EQ(hub.link->reader_count(), members);
  Figures f{thread_count(), rss_kib()};
  for (auto& s : sessions) (void)s->Close();
  hub.relays.in.close();
  (void)hub.link->Close();
  (void)far->Close();
  (void)far->l->Close();
  far->l.reset();
  return f;
}

TEST(MultiLink, ThreadsDoNotGrowWithMembers) {
  const Figures f20 = run_members(20);
  const Figures f200 = run_members(200);
  std::printf("members 20: threads %zu rss %zu KiB; members 200: threads %zu rss %zu KiB\n", f20.threads, f20.rss,
              f200.threads, f200.rss);
  EXPECT_EQ(f200.threads, f20.threads);
}

}  // namespace
}  // namespace zenmar::bind
