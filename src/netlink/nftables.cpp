/*
 * Lists and deletes nftables tables, chains and rules over a netfilter netlink socket. Read
 * requests are dumps run through Socket::execute. Answers of the expected NEW* type are split into
 * the nfgenmsg family and an attribute table, then turned into NftTable, NftChain or NftRule
 * values, and one malformed answer fails the whole listing. Changes are gathered in NftBatch and
 * committed as one datagram framed by batch begin and end messages. The batch uses sequence
 * numbers from a private counter, and commit collects the per-message acknowledgements and errors
 * itself from the socket.
 */
#include "netlink/nftables.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <set>

#include "base/format.h"
#include "netlink/genl.h"

namespace zenmar::netlink {

namespace {

constexpr std::size_t kNfgenLen = 4;  // struct nfgenmsg
constexpr uint16_t kDumpFlags = NLM_F_REQUEST | NLM_F_DUMP;
constexpr uint16_t kAckFlags = NLM_F_REQUEST | NLM_F_ACK;

// The nftables subsystem goes in the high byte and the message in the low byte, as nfnl_request
// also builds it.
uint16_t nft_type(uint8_t msg) { return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg); }

MessageBuilder nft_request(uint8_t msg, uint16_t flags, uint8_t family) {
  return nfnl_request(NFNL_SUBSYS_NFTABLES, msg, flags, family, 0);
}

// The family from nfgenmsg and the attributes behind it.
std::optional<std::pair<uint8_t, AttrTable>> split(std::span<const uint8_t> payload, uint16_t max_type) {
  // The payload must hold at least the 4-byte nfgenmsg before any attributes.
  if (payload.size() < kNfgenLen) return std::nullopt;
  auto attrs = parse_attrs(payload.subspan(kNfgenLen), max_type);
  if (!attrs) return std::nullopt;
  // payload[0] is nfgen_family.
  return std::make_pair(payload[0], std::move(*attrs));
}

// Reads big-endian one byte at a time: {0,0,0,0,0,0,1,2} gives 0x0102 = 258.
std::optional<uint64_t> value_u64be(std::span<const uint8_t> v) {
  if (v.size() != 8) return std::nullopt;
  uint64_t x = 0;
  for (uint8_t b : v) x = (x << 8) | b;
  return x;
}

// The verdict inside NFTA_IMMEDIATE_DATA: NFTA_DATA_VERDICT { NFTA_VERDICT_CODE
// (u32, network order, a negative code such as NFT_JUMP as two's complement),
// NFTA_VERDICT_CHAIN }. A value (not a verdict) leaves the expression as it is.
bool parse_immediate(std::span<const uint8_t> data, NftExpr& expr) {
  auto imm = parse_attrs(data, NFTA_IMMEDIATE_MAX);
  if (!imm) return false;
  // Missing data or a missing verdict is not an error; the expression keeps its defaults. Only a
  // malformed level returns false.
  if (!(*imm)[NFTA_IMMEDIATE_DATA]) return true;
  auto d = parse_attrs(*(*imm)[NFTA_IMMEDIATE_DATA], NFTA_DATA_MAX);
  if (!d) return false;
  if (!(*d)[NFTA_DATA_VERDICT]) return true;
  auto v = parse_attrs(*(*d)[NFTA_DATA_VERDICT], NFTA_VERDICT_MAX);
  if (!v || !(*v)[NFTA_VERDICT_CODE]) return false;
  auto code = value_u32be(*(*v)[NFTA_VERDICT_CODE]);
  if (!code) return false;
  // The cast restores the signed code, so 0xfffffffd reads as -3.
  expr.verdict = static_cast<int32_t>(*code);
  if ((*v)[NFTA_VERDICT_CHAIN]) expr.verdict_chain = value_string(*(*v)[NFTA_VERDICT_CHAIN]);
  return true;
}

bool parse_exprs(std::span<const uint8_t> list, std::vector<NftExpr>& out) {
  AttrReader elems(list);
  Attr elem;
  while (elems.next(elem)) {
    // List entries of any other type are skipped.
    if (elem.type != NFTA_LIST_ELEM) continue;
    auto e = parse_attrs(elem.value, NFTA_EXPR_MAX);
    if (!e || !(*e)[NFTA_EXPR_NAME]) return false;
    NftExpr expr;
    expr.name = value_string(*(*e)[NFTA_EXPR_NAME]);
    // Only immediate expressions have their data inspected; all others keep just their name.
    if (expr.name == "immediate" && (*e)[NFTA_EXPR_DATA] && !parse_immediate(*(*e)[NFTA_EXPR_DATA], expr))
      return false;
    out.push_back(std::move(expr));
  }
  // A malformed list returns false even after some expressions were appended, and parse_nft_rule
  // then drops the whole rule.
  return elems.ok();
}

template <class T, class Parse>
Result<std::vector<T>> dump(Socket& conn, const MessageBuilder& req, uint8_t want, Parse parse) {
  std::vector<T> out;
  auto st = conn.execute(req, [&](const Message& m) -> Status {
    // Answers of any other type are passed over and add nothing to the result.
    if (m.type != nft_type(want)) return ok();
    auto v = parse(m.payload);
    // One bad message fails the whole dump by returning a failed Status to execute.
    if (!v) return fail(errorf("nftables: malformed message of type %d", m.type));
    out.push_back(std::move(*v));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

std::optional<NftTable> parse_nft_table(std::span<const uint8_t> payload) {
  auto p = split(payload, NFTA_TABLE_MAX);
  if (!p) return std::nullopt;
  auto& a = p->second;
  if (!a[NFTA_TABLE_NAME]) return std::nullopt;
  NftTable t;
  t.family = p->first;
  t.name = value_string(*a[NFTA_TABLE_NAME]);
  // The handle is optional, but a present one must be exactly 8 bytes or the table is rejected.
  if (a[NFTA_TABLE_HANDLE]) {
    auto h = value_u64be(*a[NFTA_TABLE_HANDLE]);
    if (!h) return std::nullopt;
    t.handle = *h;
  }
  return t;
}

std::optional<NftChain> parse_nft_chain(std::span<const uint8_t> payload) {
  auto p = split(payload, NFTA_CHAIN_MAX);
  if (!p) return std::nullopt;
  auto& a = p->second;
  if (!a[NFTA_CHAIN_TABLE] || !a[NFTA_CHAIN_NAME]) return std::nullopt;
  NftChain c;
  c.family = p->first;
  c.table = value_string(*a[NFTA_CHAIN_TABLE]);
  c.name = value_string(*a[NFTA_CHAIN_NAME]);
  // A chain with a hook attribute counts as a base chain; whatever the hook holds is not read.
  c.base = a[NFTA_CHAIN_HOOK].has_value();
  if (a[NFTA_CHAIN_HANDLE]) {
    auto h = value_u64be(*a[NFTA_CHAIN_HANDLE]);
    if (!h) return std::nullopt;
    c.handle = *h;
  }
  return c;
}

std::optional<NftRule> parse_nft_rule(std::span<const uint8_t> payload) {
  auto p = split(payload, NFTA_RULE_MAX);
  if (!p) return std::nullopt;
  auto& a = p->second;
  // A rule without its handle cannot be deleted: refuse it rather than
  // guess.
  if (!a[NFTA_RULE_TABLE] || !a[NFTA_RULE_CHAIN] || !a[NFTA_RULE_HANDLE]) return std::nullopt;
  NftRule r;
  r.family = p->first;
  r.table = value_string(*a[NFTA_RULE_TABLE]);
  r.chain = value_string(*a[NFTA_RULE_CHAIN]);
  auto h = value_u64be(*a[NFTA_RULE_HANDLE]);
  if (!h) return std::nullopt;
  r.handle = *h;
  if (a[NFTA_RULE_EXPRESSIONS] && !parse_exprs(*a[NFTA_RULE_EXPRESSIONS], r.exprs)) return std::nullopt;
  return r;
}

// Dumps carry NLM_F_DUMP and no filter attributes, so every table of the family is returned.
MessageBuilder nft_get_tables_request(uint8_t family) { return nft_request(NFT_MSG_GETTABLE, kDumpFlags, family); }

MessageBuilder nft_get_chains_request(uint8_t family) { return nft_request(NFT_MSG_GETCHAIN, kDumpFlags, family); }

MessageBuilder nft_get_rules_request(uint8_t family, std::string_view table, std::string_view chain) {
  auto b = nft_request(NFT_MSG_GETRULE, kDumpFlags, family);
  b.attr_string(NFTA_RULE_TABLE, table);
  b.attr_string(NFTA_RULE_CHAIN, chain);
  return b;
}

MessageBuilder nft_del_table_request(uint8_t family, std::string_view table) {
  // Changes carry NLM_F_ACK so that each one gets an answer, which NftBatch::commit counts.
  auto b = nft_request(NFT_MSG_DELTABLE, kAckFlags, family);
  b.attr_string(NFTA_TABLE_NAME, table);
  return b;
}

MessageBuilder nft_flush_chain_request(uint8_t family, std::string_view table, std::string_view chain) {
  // A rule deletion that gives no handle removes every rule of the chain, which is why this builds
  // a flush.
  auto b = nft_request(NFT_MSG_DELRULE, kAckFlags, family);
  b.attr_string(NFTA_RULE_TABLE, table);
  b.attr_string(NFTA_RULE_CHAIN, chain);
  return b;
}

MessageBuilder nft_del_chain_request(uint8_t family, std::string_view table, std::string_view chain) {
  auto b = nft_request(NFT_MSG_DELCHAIN, kAckFlags, family);
  b.attr_string(NFTA_CHAIN_TABLE, table);
  b.attr_string(NFTA_CHAIN_NAME, chain);
  return b;
}

MessageBuilder nft_del_rule_request(uint8_t family, std::string_view table, std::string_view chain,
                                    uint64_t handle) {
  auto b = nft_request(NFT_MSG_DELRULE, kAckFlags, family);
  b.attr_string(NFTA_RULE_TABLE, table);
  b.attr_string(NFTA_RULE_CHAIN, chain);
  b.attr_u64be(NFTA_RULE_HANDLE, handle);
  return b;
}

MessageBuilder nft_batch_begin() {
  // The begin message uses a plain netlink type rather than a subsystem type; res_id names
  // nftables in network order.
  MessageBuilder b(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST);
  b.u8(AF_UNSPEC);               // nfgenmsg.nfgen_family
  b.u8(NFNETLINK_V0);            // nfgenmsg.version
  b.u16be(NFNL_SUBSYS_NFTABLES); // nfgenmsg.res_id: the subsystem the batch is for
  return b;
}

MessageBuilder nft_batch_end() {
  MessageBuilder b(NFNL_MSG_BATCH_END, NLM_F_REQUEST);
  b.u8(AF_UNSPEC);
  b.u8(NFNETLINK_V0);
  b.u16be(NFNL_SUBSYS_NFTABLES);
  return b;
}

Result<std::vector<NftTable>> nft_list_tables(Socket& conn, uint8_t family) {
  return dump<NftTable>(conn, nft_get_tables_request(family), NFT_MSG_NEWTABLE, parse_nft_table);
}

Result<std::vector<NftChain>> nft_list_chains(Socket& conn, uint8_t family) {
  return dump<NftChain>(conn, nft_get_chains_request(family), NFT_MSG_NEWCHAIN, parse_nft_chain);
}

Result<std::vector<NftRule>> nft_get_rules(Socket& conn, uint8_t family, std::string_view table,
                                           std::string_view chain) {
  auto rules = dump<NftRule>(conn, nft_get_rules_request(family, table, chain), NFT_MSG_NEWRULE, parse_nft_rule);
  // A failed dump is returned unchanged, before any filtering.
  if (!rules) return rules;
  // Kernels before 4.x ignore the table and chain filter of a rule dump.
  std::erase_if(*rules, [&](const NftRule& r) { return r.table != table || r.chain != chain; });
  return rules;
}

// Messages get consecutive numbers: begin takes first_seq, the operations first_seq + 1 to
// first_seq + n, and end first_seq + n + 1.
std::vector<uint8_t> NftBatch::encode(uint32_t first_seq) const {
  std::vector<uint8_t> out;
  uint32_t seq = first_seq;
  auto append = [&](const MessageBuilder& m) {
    // finish is not const, so each stored builder is finished through a copy.
    auto bytes = MessageBuilder(m).finish(seq++);
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  append(nft_batch_begin());
  for (const auto& op : ops_) append(op);
  append(nft_batch_end());
  return out;
}

Status NftBatch::commit(Socket& conn) {
  // ops_ is emptied before anything can fail, so a failed commit leaves an empty batch and its
  // changes are dropped.
  auto ops = std::move(ops_);
  ops_.clear();
  if (ops.empty()) return ok();
  if (conn.fd() < 0) return fail(Error::from_errno(EBADF, "nftables: connection closed"));
  for (const auto& op : ops)
    if (!op.ok()) return fail(Error("nftables: request too large for its length fields"));

  // Batch sequence numbers come from a counter of their own, far from the
  // Socket's request numbers, so neither exchange mistakes the other's answers.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::time(nullptr)) ^ 0x80000000u};
  // n + 2 numbers are reserved for begin, the n operations and end, so concurrent commits never
  // share numbers.
  const uint32_t first = next.fetch_add(static_cast<uint32_t>(ops.size() + 2));
  NftBatch whole;
  whole.ops_ = std::move(ops);
  auto bytes = whole.encode(first);
  // Only the operations are counted as awaited answers; begin and end are not.
  const std::size_t n = whole.ops_.size();

  for (;;) {
    // The whole batch goes out in one send; only EINTR is retried.
    ssize_t sent = ::send(conn.fd(), bytes.data(), bytes.size(), 0);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    return fail(Error::from_errno(errno, "nftables: send batch"));
  }

  // Every change carries NLM_F_ACK: a committed batch answers each one with
  // an acknowledgement; a refused one answers at least one error (possibly
  // on the begin or end message). After the first error the rest of what
  // is already queued is read without waiting.
  std::set<uint32_t> answered;
  std::optional<Error> first_error;
  std::vector<uint8_t> buf(64 * 1024);
  while (answered.size() < n) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    // Once an error is known, reads stop blocking, so queued answers are drained and the loop ends
    // at the first EAGAIN.
    ssize_t got = ::recvfrom(conn.fd(), buf.data(), buf.size(), first_error ? MSG_DONTWAIT : 0,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (first_error) break;
      // With no error yet, EAGAIN means no answer came while the socket was waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error("nftables: no answer to the batch"));
      return fail(Error::from_errno(errno, "nftables: receive"));
    }
    // Datagrams from a nonzero port id do not come from the kernel and are dropped.
    if (fromlen >= sizeof(sa_family_t) && from.nl_family == AF_NETLINK && from.nl_pid != 0) continue;
    MessageReader reader(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(got)));
    Message m;
    while (reader.next(m)) {
      // The unsigned difference accepts first to first + n + 1. With first 100 and n 2, sequence
      // numbers 100 to 103 pass, and 99 wraps to a huge value and is skipped.
      if (m.seq - first > n + 1) continue;  // not ours (unsigned: also below first)
      if (m.type != NLMSG_ERROR) continue;
      auto code = error_code(m);
      if (!code) {
        if (!first_error) first_error = Error("nftables: short error message");
        continue;
      }
      // A set, so a repeated answer for the same number counts only once.
      answered.insert(m.seq);
      // Only the first nonzero code is kept; later errors are ignored.
      if (*code != 0 && !first_error) first_error = Error::from_errno(*code);
    }
    // A malformed datagram is recorded as an error, but the messages read before the bad header
    // still count.
    if (!reader.ok() && !first_error) first_error = Error("nftables: malformed answer");
  }
  // Any recorded error fails the commit, even when every operation was answered.
  if (first_error) return fail(*first_error);
  return ok();
}

}  // namespace zenmar::netlink
