// nf_tables over netfilter netlink (NETLINK_NETFILTER, subsystem
// NFNL_SUBSYS_NFTABLES): listing tables, chains and rules, and deleting
// them in batches.
//
// Every nf_tables message is the netlink header, nfgenmsg (family, version,
// resource id) and attributes. Dumps (GETTABLE, GETCHAIN, GETRULE) are plain
// request/answer exchanges on a Socket. Changes go in a batch: BATCH_BEGIN,
// the DEL* messages (each with NLM_F_ACK), BATCH_END, all in one datagram;
// the kernel applies the whole batch or nothing and answers every message
// while it processes the send, so the answers are all queued when send
// returns.
//
// Families are the netfilter protocol numbers: ip 2, ip6 10, inet 1, arp 3,
// bridge 7, netdev 5.
//
// Thread safety: as Socket (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "netlink/socket.h"
#include "netlink/message.h"

namespace zenmar::netlink {

inline constexpr uint8_t kNfprotoUnspec = 0;  // NFPROTO_UNSPEC: every family
inline constexpr uint8_t kNfprotoInet = 1;
inline constexpr uint8_t kNfprotoIPv4 = 2;
inline constexpr uint8_t kNfprotoIPv6 = 10;

struct NftTable {
  uint8_t family = 0;
  std::string name;
  uint64_t handle = 0;
};

struct NftChain {
  uint8_t family = 0;
  std::string table;
  std::string name;
  uint64_t handle = 0;
  bool base = false;  // has a hook (a built-in chain such as INPUT)
};

// One expression of a rule: its name ("counter", "immediate", "meta", ...)
// and, for an immediate verdict, the verdict code (NF_ACCEPT, NFT_JUMP, ...)
// with the chain it names.
struct NftExpr {
  std::string name;
  std::optional<int32_t> verdict;
  std::string verdict_chain;
};

struct NftRule {
  uint8_t family = 0;
  std::string table;
  std::string chain;
  uint64_t handle = 0;
  std::vector<NftExpr> exprs;
};

// Parsers of NFT_MSG_NEWTABLE / NEWCHAIN / NEWRULE payloads (nfgenmsg and
// attributes). nullopt when the payload is malformed or a required
// attribute (name, table, handle) is missing or of the wrong size.
std::optional<NftTable> parse_nft_table(std::span<const uint8_t> payload);
std::optional<NftChain> parse_nft_chain(std::span<const uint8_t> payload);
std::optional<NftRule> parse_nft_rule(std::span<const uint8_t> payload);

// Request builders (dumps carry NLM_F_REQUEST | NLM_F_DUMP; deletions
// NLM_F_REQUEST | NLM_F_ACK).
MessageBuilder nft_get_tables_request(uint8_t family);
MessageBuilder nft_get_chains_request(uint8_t family);
MessageBuilder nft_get_rules_request(uint8_t family, std::string_view table, std::string_view chain);
MessageBuilder nft_del_table_request(uint8_t family, std::string_view table);
// Flushing a chain is a rule deletion that names the chain and no handle.
MessageBuilder nft_flush_chain_request(uint8_t family, std::string_view table, std::string_view chain);
MessageBuilder nft_del_chain_request(uint8_t family, std::string_view table, std::string_view chain);
MessageBuilder nft_del_rule_request(uint8_t family, std::string_view table, std::string_view chain, uint64_t handle);
// The batch delimiters (NFNL_MSG_BATCH_BEGIN / END, resource id
// NFNL_SUBSYS_NFTABLES).
MessageBuilder nft_batch_begin();
MessageBuilder nft_batch_end();

// Dumps. A malformed record fails the whole listing.
Result<std::vector<NftTable>> nft_list_tables(Socket& conn, uint8_t family = kNfprotoUnspec);
Result<std::vector<NftChain>> nft_list_chains(Socket& conn, uint8_t family);
Result<std::vector<NftRule>> nft_get_rules(Socket& conn, uint8_t family, std::string_view table,
                                           std::string_view chain);

// Changes queued and sent as one batch by commit(). A kernel refusal fails
// the commit with the errno of the first refused message as the error's
// identity (ENOENT, EBUSY, ...); nothing of the batch is applied then. The
// queue is empty after every commit, successful or not.
class NftBatch {
 public:
  void add(MessageBuilder msg) { ops_.push_back(std::move(msg)); }
  bool empty() const { return ops_.empty(); }
  std::size_t size() const { return ops_.size(); }
  Status commit(Socket& conn);

  // The batch datagram with sequence numbers first_seq, first_seq+1, ...
  // (begin, the changes, end); what commit() sends.
  std::vector<uint8_t> encode(uint32_t first_seq) const;

 private:
  std::vector<MessageBuilder> ops_;
};

}  // namespace zenmar::netlink
