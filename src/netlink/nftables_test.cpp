// nf_tables messages: the parsers against answers captured from the kernel
// (a rule, table and chains that iptables-nft made with
// "iptables -N ts-input; iptables -A INPUT -j ts-input"), corrupted copies
// of them, the request builders, and the batch exchange against a
// socketpair that plays the kernel.
#include "netlink/nftables.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "netlink/testing/fake_kernel.h"

namespace zenmar::netlink {
namespace {

using testing::FakeKernel;

std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Whole messages (netlink header included) as the kernel sent them.
const char* kJumpRule =
    "a8000000060a0208010000007450000002000004"
    "0b00010066696c74657200000a000200494e5055540000000c0003000000000000000003"
    "700004002c0001000c000100636f756e746572001c0002000c000100000000000000000"
    "00c0002000000000000000000400001000e000100696d6d6564696174650000002c000200"
    "0800010000000000200002001c00020008000100fffffffd0d00020074732d696e7075740"
    "0000000";
const char* kFilterTable =
    "3c000000000a0200010000009d500000020000040b00010066696c746572000008000300"
    "000000020c00040000000000000000010800020000000000";
const char* kOwnChain =
    "44000000030a020001000000c6500000020000040b00010066696c74657200000d000300"
    "74732d696e707574000000000c00020000000000000000010800060000000002";
const char* kInputChain =
    "70000000030a020001000000c6500000020000040b00010066696c74657200000a000300"
    "494e5055540000000c0002000000000000000002140004000800010000000001080002000000"
    "000008000500000000010b00070066696c746572000008000a00000000010800060000000001";

// The captures come from a little-endian kernel: netlink headers and
// attribute headers are in the host's byte order.
#define SKIP_UNLESS_LITTLE_ENDIAN() \
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures captured on a little-endian host"

std::vector<uint8_t> payload(const char* msg) {
  auto b = hex(msg);
  return std::vector<uint8_t>(b.begin() + kHeaderLen, b.end());
}

TEST(NftParse, CapturedKernelRecords) {
  SKIP_UNLESS_LITTLE_ENDIAN();
  auto rule = parse_nft_rule(payload(kJumpRule));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->family, kNfprotoIPv4);
  EXPECT_EQ(rule->table, "filter");
  EXPECT_EQ(rule->chain, "INPUT");
  EXPECT_EQ(rule->handle, 3u);
  ASSERT_EQ(rule->exprs.size(), 2u);
  EXPECT_EQ(rule->exprs[0].name, "counter");
  EXPECT_FALSE(rule->exprs[0].verdict);
  EXPECT_EQ(rule->exprs[1].name, "immediate");
  ASSERT_TRUE(rule->exprs[1].verdict);
  EXPECT_EQ(*rule->exprs[1].verdict, NFT_JUMP);
  EXPECT_EQ(rule->exprs[1].verdict_chain, "ts-input");

  auto table = parse_nft_table(payload(kFilterTable));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->family, kNfprotoIPv4);
  EXPECT_EQ(table->name, "filter");
  EXPECT_EQ(table->handle, 1u);

  auto own = parse_nft_chain(payload(kOwnChain));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->table, "filter");
  EXPECT_EQ(own->name, "ts-input");
  EXPECT_FALSE(own->base);
  auto input = parse_nft_chain(payload(kInputChain));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->name, "INPUT");
  EXPECT_EQ(input->handle, 2u);
  EXPECT_TRUE(input->base);
}

TEST(NftParse, EveryTruncationOfARuleIsRefusedUnlessItEndsOnARecord) {
  SKIP_UNLESS_LITTLE_ENDIAN();
  auto full = payload(kJumpRule);
  // nfgenmsg 4 + table 12 + chain 12 + handle 12: a cut right after the
  // handle leaves a complete rule without expressions (up to three more
  // bytes pass as padding); every other cut either loses a required
  // attribute or ends inside one.
  constexpr std::size_t kAfterHandle = 40;
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    auto r = parse_nft_rule(cut);
    if (n >= kAfterHandle && n < kAfterHandle + kAttrHeaderLen) {
      ASSERT_TRUE(r) << n;
      EXPECT_TRUE(r->exprs.empty());
    } else {
      EXPECT_FALSE(r) << "cut at " << n;
    }
  }
}

TEST(NftParse, CorruptedFieldsAreRefused) {
  SKIP_UNLESS_LITTLE_ENDIAN();
  struct Case {
    const char* what;
    std::size_t offset;  // into the payload
    std::vector<uint8_t> bytes;
  };
  // Offsets in the captured rule payload: handle attribute at 28, the
  // expressions list at 40, its first element at 44, the immediate
  // element at 88, the verdict code attribute at 128, the chain name at 136.
  const Case cases[] = {
      {"handle claims 4 bytes of value", 28, {0x08, 0x00}},
      {"expressions longer than the message", 40, {0xff, 0x00}},
      {"list element longer than its list", 44, {0xf0, 0x00}},
      {"list element shorter than a header", 44, {0x02, 0x00}},
      {"verdict code of 2 bytes", 128, {0x06, 0x00}},
      {"verdict chain longer than the verdict", 136, {0x40, 0x00}},
  };
  for (const auto& c : cases) {
    auto p = payload(kJumpRule);
    std::copy(c.bytes.begin(), c.bytes.end(), p.begin() + c.offset);
    EXPECT_FALSE(parse_nft_rule(p)) << c.what;
  }
  // Without a name, a table or a chain is of no use.
  auto t = payload(kFilterTable);
  t[6] = NFTA_TABLE_USERDATA;  // the name attribute becomes user data
  EXPECT_FALSE(parse_nft_table(t));
  EXPECT_FALSE(parse_nft_chain(std::vector<uint8_t>{2, 0}));
  EXPECT_FALSE(parse_nft_rule(std::vector<uint8_t>{}));
}

// The attributes of a built request's payload, behind nfgenmsg.
struct Built {
  std::vector<uint8_t> bytes;
  // The netlink header is in host byte order.
  uint16_t type() const { return host_u16(4); }
  uint16_t flags() const { return host_u16(6); }
  uint16_t host_u16(std::size_t at) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
  uint8_t family() const { return bytes[16]; }
  AttrTable attrs(uint16_t max) const {
    return *parse_attrs(std::span<const uint8_t>(bytes).subspan(kHeaderLen + 4), max);
  }
};
Built build(const MessageBuilder& b) { return {MessageBuilder(b).finish(7)}; }

TEST(NftBuild, RequestsNameTheirObjects) {
  const uint16_t nft = NFNL_SUBSYS_NFTABLES << 8;
  auto rule = build(nft_del_rule_request(kNfprotoIPv6, "filter", "INPUT", 0x0102030405060708ull));
  EXPECT_EQ(rule.type(), nft | NFT_MSG_DELRULE);
  EXPECT_EQ(rule.flags(), NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(rule.family(), kNfprotoIPv6);
  auto ra = rule.attrs(NFTA_RULE_MAX);
  EXPECT_EQ(value_string(*ra[NFTA_RULE_TABLE]), "filter");
  EXPECT_EQ(value_string(*ra[NFTA_RULE_CHAIN]), "INPUT");
  // Handles travel in network order.
  EXPECT_EQ(std::vector<uint8_t>(ra[NFTA_RULE_HANDLE]->begin(), ra[NFTA_RULE_HANDLE]->end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  auto flush = build(nft_flush_chain_request(kNfprotoIPv4, "nat", "ts-postrouting"));
  EXPECT_EQ(flush.type(), nft | NFT_MSG_DELRULE);
  auto fa = flush.attrs(NFTA_RULE_MAX);
  EXPECT_EQ(value_string(*fa[NFTA_RULE_CHAIN]), "ts-postrouting");
  EXPECT_FALSE(fa[NFTA_RULE_HANDLE]) << "a flush names no rule";

  auto chain = build(nft_del_chain_request(kNfprotoIPv4, "filter", "ts-forward"));
  EXPECT_EQ(chain.type(), nft | NFT_MSG_DELCHAIN);
  auto ca = chain.attrs(NFTA_CHAIN_MAX);
  EXPECT_EQ(value_string(*ca[NFTA_CHAIN_TABLE]), "filter");
  EXPECT_EQ(value_string(*ca[NFTA_CHAIN_NAME]), "ts-forward");

  auto table = build(nft_del_table_request(kNfprotoInet, "ts-filter"));
  EXPECT_EQ(table.type(), nft | NFT_MSG_DELTABLE);
  EXPECT_EQ(table.family(), kNfprotoInet);
  EXPECT_EQ(value_string(*table.attrs(NFTA_TABLE_MAX)[NFTA_TABLE_NAME]), "ts-filter");

  auto dump = build(nft_get_rules_request(kNfprotoIPv4, "filter", "INPUT"));
  EXPECT_EQ(dump.type(), nft | NFT_MSG_GETRULE);
  EXPECT_EQ(dump.flags(), NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(build(nft_get_tables_request(kNfprotoUnspec)).type(), nft | NFT_MSG_GETTABLE);
  EXPECT_EQ(build(nft_get_chains_request(kNfprotoIPv4)).type(), nft | NFT_MSG_GETCHAIN);
}

TEST(NftBuild, BatchIsFramedByBeginAndEnd) {
  NftBatch batch;
  batch.add(nft_del_table_request(kNfprotoIPv4, "ts-filter"));
  batch.add(nft_del_table_request(kNfprotoIPv6, "ts-nat"));
  auto bytes = batch.encode(100);
  MessageReader reader(bytes);
  Message m;
  std::vector<Message> msgs;
  while (reader.next(m)) msgs.push_back(m);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].type, NFNL_MSG_BATCH_BEGIN);
  EXPECT_EQ(msgs[3].type, NFNL_MSG_BATCH_END);
  for (int i : {0, 3}) {
    // res_id names the subsystem the batch is for, in network order.
    EXPECT_EQ(msgs[i].payload[2], 0);
    EXPECT_EQ(msgs[i].payload[3], NFNL_SUBSYS_NFTABLES);
  }
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(msgs[i].seq, 100 + i);
  EXPECT_EQ(msgs[2].payload[0], kNfprotoIPv6);
}

std::vector<uint8_t> error_msg(uint32_t seq, int32_t err) {
  MessageBuilder b(NLMSG_ERROR, 0);
  b.u32(static_cast<uint32_t>(err));
  for (int i = 0; i < 4; ++i) b.u32(0);  // the request's header, not needed here
  return b.finish(seq);
}

TEST(NftBatchExchange, AcksRefusalsAndGarbage) {
  struct Case {
    const char* what;
    // answers for the messages of the batch (begin, ops, end)
    std::function<std::vector<std::vector<uint8_t>>(const std::vector<Message>&)> answer;
    int want_errno;  // 0: success; -1: failure without errno identity
  };
  const Case cases[] = {
      {"every change acknowledged",
       [](const std::vector<Message>& ms) {
         std::vector<uint8_t> d;
         for (std::size_t i = 1; i + 1 < ms.size(); ++i) {
           auto a = error_msg(ms[i].seq, 0);
           d.insert(d.end(), a.begin(), a.end());
         }
         return std::vector<std::vector<uint8_t>>{d};
       },
       0},
      {"second change refused",
       [](const std::vector<Message>& ms) {
         return std::vector<std::vector<uint8_t>>{error_msg(ms[1].seq, 0), error_msg(ms[2].seq, -ENOENT)};
       },
       ENOENT},
      {"batch refused at its start",
       [](const std::vector<Message>& ms) { return std::vector<std::vector<uint8_t>>{error_msg(ms[0].seq, -EINVAL)}; },
       EINVAL},
      {"answer with a header longer than the datagram",
       [](const std::vector<Message>& ms) {
         auto a = error_msg(ms[1].seq, 0);
         a[0] = 0xff;
         return std::vector<std::vector<uint8_t>>{a};
       },
       -1},
      {"error message cut short",
       [](const std::vector<Message>& ms) {
         // A header that says 18 bytes: two of the four bytes of the code.
         auto a = error_msg(ms[1].seq, 0);
         a.resize(18);
         a[0] = 18;
         return std::vector<std::vector<uint8_t>>{a};
       },
       -1},
  };
  for (const auto& c : cases) {
    FakeKernel k(c.answer);
    auto conn = k.conn();
    NftBatch batch;
    batch.add(nft_del_table_request(kNfprotoIPv4, "ts-filter"));
    batch.add(nft_del_table_request(kNfprotoIPv4, "ts-nat"));
    auto st = batch.commit(conn);
    EXPECT_TRUE(batch.empty()) << c.what;
    if (c.want_errno == 0) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.what;
      if (c.want_errno > 0) {
        EXPECT_TRUE(base::is(st.error(), std::errc(c.want_errno))) << c.what << ": " << st.error().text();
      }
    }
  }
}

TEST(NftDump, MalformedRecordFailsTheListing) {
  SKIP_UNLESS_LITTLE_ENDIAN();
  FakeKernel k([](const std::vector<Message>& ms) {
    auto good = hex(kFilterTable);
    auto bad = hex(kFilterTable);
    bad[kHeaderLen + 4] = 0x40;  // the name attribute claims 64 bytes
    for (auto* m : {&good, &bad}) {
      (*m)[8] = static_cast<uint8_t>(ms[0].seq);  // sequence number, little-endian host
      (*m)[9] = static_cast<uint8_t>(ms[0].seq >> 8);
      (*m)[10] = static_cast<uint8_t>(ms[0].seq >> 16);
      (*m)[11] = static_cast<uint8_t>(ms[0].seq >> 24);
    }
    MessageBuilder done(NLMSG_DONE, NLM_F_MULTI);
    done.u32(0);
    auto d = good;
    d.insert(d.end(), bad.begin(), bad.end());
    auto e = done.finish(ms[0].seq);
    d.insert(d.end(), e.begin(), e.end());
    return std::vector<std::vector<uint8_t>>{d};
  });
  auto conn = k.conn();
  auto tables = nft_list_tables(conn);
  ASSERT_FALSE(tables);
  EXPECT_NE(tables.error().text().find("malformed"), std::string::npos) << tables.error().text();
}

}  // namespace
}  // namespace zenmar::netlink
