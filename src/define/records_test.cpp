// Whole records against literal JSON texts: key names, key order, nesting,
// embedding, round trips.
#include <gtest/gtest.h>

#include "define/define.h"

namespace zenmar::define {
namespace {

// 2^53 + 1 has no exact double, so any path through floating point would change it; it serves as
// an id, an endpoint and a map key.
constexpr uint64_t kBigID = 9007199254740993ull;  // 2^53 + 1

// One full profile in the exact key order the writers use, so the same literal checks both
// decoding and byte-for-byte encoding.
const char kProfile[] =
    R"({"id":9007199254740993,"name":"router","subnet_id":3,"ipv4":"10.1.0.5/16","ipv6":"fd00::5/64",)"
    R"("ip_forward":1,"quick_boot":0,"use_tls":1,"online":true,)"
    R"("email":"a@example.com","mobile":"","user_cash":12.5,"flow_quota":1073741824,"notice":"","warning":"w",)"
    R"("subnet":{"id":3,"name":"home","cidr":"10.1.0.0/16","nodes":[1,2],"nodes_bak":null,"rate_limit_up":1500000,)"
    R"("rate_limit_down":0,"max_conn_num":10,"user_cash":1.5,"flow_quota":0,"link_mode":"kcp","ver":4},)"
    R"("nodes":[{"id":1,"http_port":80,"https_port":443,"stun_port":3478,"public_ipv4":"203.0.113.5",)"
    R"("public_ipv6":"","host":"n1.example.com"}],)"
    R"("mesh":[{"id":11,"name":"laptop","subnet_id":3,"ipv4":"10.1.0.6/16","ipv6":"","ip_forward":0,)"
    R"("quick_boot":0,"use_tls":0,"online":false}]})";

TEST(ProfileTest, DecodesAndEncodesTheLiteralText) {
  auto r = decode<PeerProfile>(kProfile);
  ASSERT_TRUE(r) << r.error().text();
  const PeerProfile& p = *r;
  EXPECT_EQ(p.ID, kBigID);
  EXPECT_EQ(p.Name, "router");
  EXPECT_EQ(p.SubnetID, 3u);
  EXPECT_EQ(p.IPv4.String(), "10.1.0.5/16");
  EXPECT_EQ(p.IPv6.String(), "fd00::5/64");
  EXPECT_EQ(p.IPForward, 1);
  EXPECT_EQ(p.UseTls, 1);
  EXPECT_TRUE(p.Online);
  EXPECT_EQ(p.Email, "a@example.com");
  EXPECT_EQ(p.UserCash, 12.5);
  // 1073741824 bytes reaches the 1e9 threshold and is divided by 2^30, giving exactly "1.00GB".
  EXPECT_EQ(p.FlowQuota.String(), "1.00GB");
  EXPECT_EQ(p.Warning, "w");
  ASSERT_TRUE(p.Subnet);
  EXPECT_EQ(p.Subnet->CIDR.String(), "10.1.0.0/16");
  EXPECT_EQ(p.Subnet->Nodes, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(p.Subnet->NodesBak.empty());
  // 1500000 bits reaches 1e6 and is divided by 1e6, giving "1.50Mb".
  EXPECT_EQ(p.Subnet->RateLimitUp.String(), "1.50Mb");
  EXPECT_EQ(p.Subnet->LinkMode, "kcp");
  EXPECT_EQ(p.Subnet->Ver, 4);
  ASSERT_EQ(p.Nodes.size(), 1u);
  EXPECT_EQ(p.Nodes[0].STUNPort, 3478);
  EXPECT_EQ(p.Nodes[0].PublicIPv4.String(), "203.0.113.5");
  // An empty address text decodes to an address that is not valid.
  EXPECT_FALSE(p.Nodes[0].PublicIPv6.is_valid());
  ASSERT_EQ(p.Mesh.size(), 1u);
  EXPECT_EQ(p.Mesh[0].ID, 11u);
  EXPECT_FALSE(p.Mesh[0].IPv6.is_valid());

  // Re-encoding must reproduce the literal exactly, so key order, number forms like 12.5 and the
  // "" for the invalid IPv6 all survive the round trip.
  EXPECT_EQ(encode(p), kProfile);
  // Passing the Peer base alone selects the Peer writer, whose text starts with the same id key
  // and the exact big id.
  EXPECT_EQ(encode(p.peer()).substr(0, 24), R"({"id":9007199254740993,")");
}

// Defaults: empty lists and the absent subnet become null, invalid prefixes become "", and a zero
// double is written as 0.0.
TEST(ProfileTest, EmptyProfileWritesNulls) {
  EXPECT_EQ(encode(PeerProfile()),
            R"({"id":0,"name":"","subnet_id":0,"ipv4":"","ipv6":"","ip_forward":0,"quick_boot":0,"use_tls":0,)"
            R"("online":false,"email":"","mobile":"","user_cash":0.0,"flow_quota":0,"notice":"","warning":"",)"
            R"("subnet":null,"nodes":null,"mesh":null})");
}

TEST(ApiRecordsTest, EnvelopeAndSmallAnswers) {
  // rid is UINT64_MAX, beyond int64, so it must decode as unsigned; the "data" key is accepted on
  // decode but does not appear in the encoded text.
  auto env = decode<BaseResp>(R"({"code":200,"errno":12,"msg":"x","rid":18446744073709551615,"data":{"a":1}})");
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Code, 200);
  EXPECT_EQ(env->Errno, 12);
  EXPECT_EQ(env->Msg, "x");
  EXPECT_EQ(env->Rid, UINT64_MAX);
  EXPECT_EQ(encode(*env), R"({"code":200,"errno":12,"msg":"x","rid":18446744073709551615})");

  auto up = decode<APICheckUpdateResponse>(R"({"type":"force","url":"https://example.com/x"})").value();
  EXPECT_EQ(up.Type, "force");
  EXPECT_EQ(up.URL, "https://example.com/x");
  EXPECT_EQ(encode(up), R"({"type":"force","url":"https://example.com/x"})");

  // Peer objects with only some of their keys still decode; the test checks only the keys that are
  // present.
  auto code = decode<APICodeResponse>(R"({"code":"c0de","peers":[{"id":11,"name":"a"},{"id":12,"online":true}]})").value();
  EXPECT_EQ(code.Code, "c0de");
  ASSERT_EQ(code.Peers.size(), 2u);
  EXPECT_EQ(code.Peers[1].ID, 12u);
  EXPECT_TRUE(code.Peers[1].Online);
  EXPECT_EQ(decode<APICodeResponse>(R"({"code":"c","peers":null})").value().Peers.size(), 0u);
}

// Two distinct 64-character key texts, so each key can be told apart in the expected report.
const std::string kKeyA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKeyB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Builds a report with every field set, including extremes: UINT64_MAX transfer bytes, the big id
// as endpoint and mesh key, an unknown RTT, a zero time and a +08:00 offset.
PeerReport full_report() {
  PeerReport r;
  r.PublicKEY = key::Public::parse(kKeyA).value();
  r.NatType = NatType4787::EndpointIndependent;
  r.Version = "0.1.40";
  r.AddressBook = {AddressBook::parse("1|192.168.1.2:41641").value(), AddressBook::parse("2|203.0.113.9:41641").value()};
  SysMontor m;
  m.CPUPercent = 1.5;
  m.MemPercent = 0.5f;
  m.MemInfo = MemoryInfo{1, 2, 3, 4, 5, 6, 7};
  m.NumFDs = 9;
  m.NumGoroutine = 42;
  m.NumThreads = 5;
  r.SysMonitor = m;

  WgConfig wg;
  wg.PublicKey = key::Public::parse(kKeyB).value();
  wg.PresharedKey = std::string(64, '0');
  wg.ProtocolVersion = 1;
  wg.Endpoint = static_cast<int64_t>(kBigID);
  wg.LastHandshakeTimeSec = 1709208000;
  wg.TxBytes = UINT64_MAX;
  wg.RxBytes = 10;
  wg.AllowedIP = {netip::Prefix::parse("10.1.0.6/32").value()};
  // The WireGuard map is keyed by its entry's own public key, so that key appears twice in the
  // text.
  r.WgConfig[wg.PublicKey] = wg;

  PeerReportMesh pm;
  pm.MeshPeerAddress.PublicKEY = wg.PublicKey;
  pm.MeshPeerAddress.NatType = NatType4787::EndpointDependent;
  pm.MeshPeerAddress.Best = AddressBook::parse("2|203.0.113.7:5000").value();
  // The tag 2 address is inserted first, yet the expected text lists the tag 1 address first.
  pm.MeshPeerAddress.Address[AddressBook::parse("2|203.0.113.7:5000").value()] =
      PeerQuality{std::chrono::milliseconds(12), Time::parse("2024-02-29T12:00:00.5Z").value(),
                  Time::parse("2024-02-29T12:00:00.5Z").value(), 0};
  pm.MeshPeerAddress.Address[AddressBook::parse("1|192.168.1.7:41641").value()] =
      PeerQuality{kRttUnknown, Time(), Time::parse("2024-02-29T20:00:01+08:00").value(), 3};
  pm.MeshPeerAddress.Mtime = Time::parse("2024-02-29T12:00:00.123456789Z").value();
  pm.Peer.ID = kBigID;
  pm.Peer.Name = "laptop";
  pm.Peer.IPv4 = netip::Prefix::parse("10.1.0.6/16").value();
  pm.Peer.Online = true;
  pm.RelayNodeID = 1;
  // FailCount equals the id so each entry is identifiable; the expected text orders them
  // "1","10","9", as text rather than numerically.
  for (uint64_t id : {1, 9, 10}) pm.Nodes[id] = NodeQuality{std::chrono::seconds(5), Time(), Time(), static_cast<int64_t>(id)};
  r.Mesh[kBigID] = pm;
  r.Nodes[1] = PeerReportNode{12};
  return r;
}

TEST(ReportTest, LiteralTextAndRoundTrip) {
  const std::string zero = "0001-01-01T00:00:00Z";
  const std::string expected =
      R"({"public_key":")" + kKeyA + R"(","nat_type":1,"version":"0.1.40",)"
      R"("address_book":["1|192.168.1.2:41641","2|203.0.113.9:41641"],)"
      R"("sys_monitor":{"cpu_percent":1.5,"mem_percent":0.5,"mem_info":{"rss":1,"vms":2,"hwm":3,"data":4,"stack":5,)"
      R"("locked":6,"swap":7},"num_fds":9,"num_gc":0,"num_goroutine":42,"num_threads":5},)"
      R"("wg_config":{")" + kKeyB + R"(":{"public_key":")" + kKeyB + R"(","preshared_key":")" + std::string(64, '0') +
      R"(","protocol_version":1,"endpoint":9007199254740993,"last_handshake_time_sec":1709208000,)"
      R"("last_handshake_time_nsec":0,"tx_bytes":18446744073709551615,"rx_bytes":10,)"
      R"("persistent_keepalive_interval":0,"allowed_ip":["10.1.0.6/32"]}},)"
      R"("mesh":{"9007199254740993":{"mesh_peer_address":{"public_key":")" + kKeyB +
      R"(","nat_type":2,"best":"2|203.0.113.7:5000","address":{)"
      R"("1|192.168.1.7:41641":{"rtt":-1,"last_available":")" + zero +
      R"(","last_check":"2024-02-29T20:00:01+08:00","fail_count":3},)"
      R"("2|203.0.113.7:5000":{"rtt":12000000,"last_available":"2024-02-29T12:00:00.5Z",)"
      R"("last_check":"2024-02-29T12:00:00.5Z","fail_count":0}},"mtime":"2024-02-29T12:00:00.123456789Z"},)"
      R"("peer":{"id":9007199254740993,"name":"laptop","subnet_id":0,"ipv4":"10.1.0.6/16","ipv6":"",)"
      R"("ip_forward":0,"quick_boot":0,"use_tls":0,"online":true},"relay_node_id":1,"nodes":{)"
      R"("1":{"rtt":5000000000,"block_before":")" + zero + R"(","last_check":")" + zero + R"(","fail_count":1},)"
      R"("10":{"rtt":5000000000,"block_before":")" + zero + R"(","last_check":")" + zero + R"(","fail_count":10},)"
      R"("9":{"rtt":5000000000,"block_before":")" + zero + R"(","last_check":")" + zero + R"(","fail_count":9}}}},)"
      R"("nodes":{"1":{"pps":12}}})";
  PeerReport r = full_report();
  // Encoding must match byte for byte; decoding that text must then give an equal report that
  // encodes to the same text again.
  EXPECT_EQ(encode(r), expected);
  auto back = decode<PeerReport>(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(encode(*back), expected);
  const auto& q = back->Mesh.at(kBigID).MeshPeerAddress.Address.at(AddressBook::parse("1|192.168.1.7:41641").value());
  // The "+08:00" offset is kept as 8*3600 = 28800 seconds rather than converted to UTC.
  EXPECT_EQ(q.LastCheck.offset(), 8 * 3600);
  // The zero-time text decodes back to a Time that reports is_zero.
  EXPECT_TRUE(q.LastAvailable.is_zero());
}

TEST(ReportTest, EmptyReportWritesNulls) {
  // Every empty list, empty map and absent optional in a default report is written as null.
  EXPECT_EQ(encode(PeerReport()),
            R"({"public_key":")" + std::string(64, '0') +
                R"(","nat_type":0,"version":"","address_book":null,"sys_monitor":null,"wg_config":null,"mesh":null,"nodes":null})");
  PeerReportMesh pm;
  // Records embedded under a key are objects, never null.
  EXPECT_EQ(encode(pm).substr(0, 40), R"({"mesh_peer_address":{"public_key":"0000)");
  // A default Best is written as "0|", and the empty Address map as null inside the embedded
  // object.
  EXPECT_NE(encode(pm).find(R"("best":"0|","address":null)"), std::string::npos) << encode(pm);
}

TEST(RecordsTest, NlohmannAdlWorks) {
  Json j = Node{7, 80, 443, 3478, netip::Addr::v4(1, 2, 3, 4), {}, "h"};
  EXPECT_EQ(j["public_ipv4"], "1.2.3.4");
  // get<Node> finds from_json the same way, giving a round trip without the encode and decode
  // helpers.
  EXPECT_EQ(j.get<Node>().HTTPSPort, 443);
}

}  // namespace
}  // namespace zenmar::define
