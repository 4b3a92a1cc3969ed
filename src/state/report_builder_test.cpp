/*
 * Checks BuildPeerReport by converting its result to JSON and comparing whole key sets and values,
 * so a renamed, missing or extra field on the wire fails a test. FullInputs fills every input
 * once. Each later test starts from it and changes one thing: no transport, a failed dump, or
 * packet rates past the 32-bit limit.
 */
#include "state/report_builder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "logger/testing/capture.h"

namespace zenmar::state {
namespace {

using define::Json;
using Keys = std::set<std::string>;

// Collects the top-level keys of a JSON object; comparing whole sets catches missing and extra
// keys alike.
Keys KeysOf(const Json& j) {
  Keys k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// A public key whose raw bytes all equal b, giving distinct, predictable keys such as Key(2) for
// member 8's address.
key::Public Key(uint8_t b) {
  key::Raw raw{};
  raw.fill(b);
  return key::Public(raw);
}

// Durations serialise as nanoseconds, so Ms(30) appears below as 30'000'000.
define::Duration Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

// A WireGuard dump with two peers; the device-wide lines come first.
const char* kDump =
    "private_key=1111111111111111111111111111111111111111111111111111111111111111\n"
    "listen_port=51820\n"
    "public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
    "endpoint=8\n"
    "rx_bytes=100\n"
    "allowed_ip=10.0.0.8/32\n"
    "public_key=0303030303030303030303030303030303030303030303030303030303030303\n"
    "endpoint=9\n"
    "errno=0\n";

// Member 8 is held by the registry with full figures and member 9 is not, so both branches of the
// member lookup run. Node 101 sits in both the main and the backup map with different rtt values,
// which shows which one wins.
ReportInputs FullInputs() {
  ReportInputs in;
  in.have_transport = true;
  in.public_key = Key(0xab);
  in.nat_type = define::NatType4787::EndpointDependent;
  in.address_book = {define::AddressBook::parse("2|1.2.3.4:41641").value()};
  in.wg_dump = std::string(kDump);
  define::SysMontor m;
  m.NumThreads = 4;
  m.MemInfo = define::MemoryInfo{};
  in.sys_monitor = m;

  define::Peer online;
  online.ID = 8;
  online.Online = true;
  define::Peer offline;
  offline.ID = 9;
  in.mesh = {online, offline};

  MemberFigures f;
  f.address.PublicKEY = Key(2);
  f.address.Best = define::AddressBook::parse("5|5.6.7.8:9").value();
  define::PeerQuality q;
  q.Rtt = Ms(12);
  f.address.Address[f.address.Best] = q;
  f.relay_node_id = 100;
  define::NodeQuality main100, main101, backup101;
  main100.Rtt = Ms(30);
  main101.Rtt = Ms(40);
  backup101.Rtt = Ms(50);
  f.main_nodes = {{100, main100}, {101, main101}};
  f.backup_nodes = {{101, backup101}};
  in.members[8] = f;

  // Each entry is {read, write}: node 100 sums to 7 pps and node 101 to 0.
  in.nodes = {{100, {3, 4}}, {101, {0, 0}}};
  return in;
}

TEST(BuildPeerReport, EveryKeyAsOnTheWire) {
  const Json j = BuildPeerReport(FullInputs());

  // version is present although no input sets it; the builder leaves it empty, so it shows as an
  // empty string.
  EXPECT_EQ(KeysOf(j), (Keys{"public_key", "nat_type", "version", "address_book", "sys_monitor", "wg_config",
                             "mesh", "nodes"}));
  // The key serialises as 64 hex characters, two for each 0xab byte.
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(j["public_key"], abab);
  EXPECT_EQ(j["nat_type"], 2);
  EXPECT_EQ(j["version"], "");
  EXPECT_EQ(j["address_book"], Json::parse(R"(["2|1.2.3.4:41641"])"));

  EXPECT_EQ(KeysOf(j["sys_monitor"]), (Keys{"cpu_percent", "mem_percent", "mem_info", "num_fds", "num_gc",
                                            "num_goroutine", "num_threads"}));
  EXPECT_EQ(KeysOf(j["sys_monitor"]["mem_info"]), (Keys{"rss", "vms", "hwm", "data", "stack", "locked", "swap"}));
  EXPECT_EQ(j["sys_monitor"]["num_threads"], 4);

  const std::string k2 = Key(2).String(), k3 = Key(3).String();
  // Only the dump's two peer sections become entries, each keyed by its public key string; the
  // device-wide private_key and listen_port lines produce no entry.
  EXPECT_EQ(KeysOf(j["wg_config"]), (Keys{k2, k3}));
  EXPECT_EQ(KeysOf(j["wg_config"][k2]),
            (Keys{"public_key", "preshared_key", "protocol_version", "endpoint", "last_handshake_time_sec",
                  "last_handshake_time_nsec", "tx_bytes", "rx_bytes", "persistent_keepalive_interval",
                  "allowed_ip"}));
  // Every peer field is present as a key even when the dump omits it; endpoint and rx_bytes carry
  // the dump's values.
  EXPECT_EQ(j["wg_config"][k2]["endpoint"], 8);
  EXPECT_EQ(j["wg_config"][k2]["rx_bytes"], 100);
  EXPECT_EQ(j["wg_config"][k3]["endpoint"], 9);

  // Every member of the profile, online or not, under its id.
  EXPECT_EQ(KeysOf(j["mesh"]), (Keys{"8", "9"}));
  const Json& m8 = j["mesh"]["8"];
  EXPECT_EQ(KeysOf(m8), (Keys{"mesh_peer_address", "peer", "relay_node_id", "nodes"}));
  EXPECT_EQ(KeysOf(m8["mesh_peer_address"]), (Keys{"public_key", "nat_type", "best", "address", "mtime"}));
  EXPECT_EQ(KeysOf(m8["peer"]), (Keys{"id", "name", "subnet_id", "ipv4", "ipv6", "ip_forward", "quick_boot",
                                      "use_tls", "online"}));
  EXPECT_EQ(m8["peer"]["id"], 8);
  EXPECT_EQ(m8["mesh_peer_address"]["public_key"], k2);
  EXPECT_EQ(m8["mesh_peer_address"]["best"], "5|5.6.7.8:9");
  EXPECT_EQ(KeysOf(m8["mesh_peer_address"]["address"]), (Keys{"5|5.6.7.8:9"}));
  EXPECT_EQ(KeysOf(m8["mesh_peer_address"]["address"]["5|5.6.7.8:9"]),
            (Keys{"rtt", "last_available", "last_check", "fail_count"}));
  EXPECT_EQ(m8["relay_node_id"], 100);
  EXPECT_EQ(KeysOf(m8["nodes"]), (Keys{"100", "101"}));
  EXPECT_EQ(KeysOf(m8["nodes"]["100"]), (Keys{"rtt", "block_before", "last_check", "fail_count"}));
  // The backup relay's record replaces the main one with the same id.
  EXPECT_EQ(m8["nodes"]["101"]["rtt"], 50'000'000);
  EXPECT_EQ(m8["nodes"]["100"]["rtt"], 30'000'000);

  // A member the registry does not hold: its own record, nothing else.
  const Json& m9 = j["mesh"]["9"];
  EXPECT_EQ(m9["peer"]["id"], 9);
  EXPECT_EQ(m9["relay_node_id"], 0);
  // A map with no entries serialises as null, not as an empty object.
  EXPECT_TRUE(m9["nodes"].is_null());
  EXPECT_EQ(m9["mesh_peer_address"]["public_key"], std::string(64, '0'));

  EXPECT_EQ(KeysOf(j["nodes"]), (Keys{"100", "101"}));
  EXPECT_EQ(KeysOf(j["nodes"]["100"]), Keys{"pps"});
  EXPECT_EQ(j["nodes"]["100"]["pps"], 7);  // read 3 + write 4
  EXPECT_EQ(j["nodes"]["101"]["pps"], 0);
}

// With have_transport false every other input is ignored, although FullInputs filled them all. All
// eight keys remain, but the lists and maps are null.
TEST(BuildPeerReport, BeforeTheDeviceExistsEverythingIsZero) {
  auto in = FullInputs();
  in.have_transport = false;
  const Json j = BuildPeerReport(in);
  EXPECT_EQ(KeysOf(j), (Keys{"public_key", "nat_type", "version", "address_book", "sys_monitor", "wg_config",
                             "mesh", "nodes"}));
  EXPECT_EQ(j["public_key"], std::string(64, '0'));
  EXPECT_EQ(j["nat_type"], 0);
  for (const char* k : {"address_book", "sys_monitor", "wg_config", "mesh", "nodes"})
    EXPECT_TRUE(j[k].is_null()) << k;
}

TEST(BuildPeerReport, FailedDumpIsLoggedAndReportsNoWireGuardPeers) {
  logger::Capture log;
  auto in = FullInputs();
  // The error's text must appear after "err: " in the single logged line.
  in.wg_dump = base::fail(base::Error("init device fail"));
  // log.logf() sends the warning to the capture instead of logger::Warn.
  const Json j = BuildPeerReport(in, log.logf());
  EXPECT_TRUE(j["wg_config"].is_null());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ipc get fail, err: init device fail"});
  EXPECT_EQ(j["mesh"].size(), 2u);  // the rest is still there
}

TEST(BuildPeerReport, PacketRatesSaturateInsteadOfWrapping) {
  auto in = FullInputs();
  // The sum is 0x100000010. Wrapping would give 0x10; saturation gives 0xFFFFFFFF.
  in.nodes = {{1, {0xFFFFFFF0u, 0x20u}}};
  EXPECT_EQ(BuildPeerReport(in).Nodes.at(1).PPS, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zenmar::state
