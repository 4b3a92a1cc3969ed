// Removal of the leftovers of an earlier run: the "ts-" chains with the jump
// rules to them (iptables and ip6tables), and the "ts-" tables and chains
// over nftables netlink.
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>

#include "base/format.h"
#include "firewall/firewall.h"
#include "netlink/nftables.h"

namespace zenmar::firewall {

namespace {

// A built-in chain and the chain of ours it jumps to.
struct ChainPair {
  const char* table;
  const char* builtin;
  const char* own;  // "ts-" + the built-in name in lower case
};

constexpr std::array<ChainPair, 3> kPairs{{
    {"filter", "INPUT", "ts-input"},
    {"filter", "FORWARD", "ts-forward"},
    {"nat", "POSTROUTING", "ts-postrouting"},
}};

std::string show_args(const std::vector<std::string>& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s + "]";
}

// Deletes the jump rules; failures (usually: no such rule) are only logged.
void delete_jumps(logger::Logf& logf, const IPTables& ipt) {
  for (const auto& p : kPairs) {
    std::vector<std::string> args{"-j", p.own};
    if (auto st = ipt.Delete(p.table, p.builtin, args); !st)
      logf("deleting %v in %s/%s: %v", show_args(args), p.table, p.builtin, st.error());
  }
}

// Flushes and deletes our chains. A flush that exits with status 1 means
// the chain is not there, which is the state we want.
Status delete_chains(const IPTables& ipt) {
  std::vector<Error> errs;
  for (const auto& p : kPairs) {
    if (auto st = ipt.ClearChain(p.table, p.own); !st) {
      if (errCode(st) != 1) errs.push_back(errorf("flushing %s/%s: %w", p.table, p.own, st.error()));
      continue;
    }
    if (auto st = ipt.DeleteChain(p.table, p.own); !st)
      errs.push_back(errorf("deleting %s/%s: %w", p.table, p.own, st.error()));
  }
  if (errs.empty()) return ok();
  return fail(base::join(std::move(errs)));
}

Result<netlink::Socket> nft_connect(const Env& env) {
  if (env.nft_connect) return env.nft_connect();
  return netlink::Socket::open(NETLINK_NETFILTER);
}

// The jump rule iptables-nft writes for "-A BUILTIN -j OWN": a counter and
// an immediate jump verdict, nothing else. Counter values do not matter.
bool is_jump_rule(const netlink::NftRule& r, std::string_view own) {
  if (r.exprs.size() != 2) return false;
  bool counter = false, jump = false;
  for (const auto& e : r.exprs) {
    if (e.name == "counter") counter = true;
    if (e.name == "immediate" && e.verdict && *e.verdict == NFT_JUMP && e.verdict_chain == own) jump = true;
  }
  return counter && jump;
}

std::optional<netlink::NftChain> find_chain(const std::vector<netlink::NftChain>& chains, std::string_view table,
                                            std::string_view name) {
  for (const auto& c : chains)
    if (c.table == table && c.name == name) return c;
  return std::nullopt;
}

void clean_pair(logger::Logf& logf, netlink::Socket& conn, const netlink::NftTable& table, const ChainPair& p) {
  auto chains = netlink::nft_list_chains(conn, table.family);
  if (!chains) {
    logf("cleanup: did not find default chain: %s", chains.error());
  } else if (find_chain(*chains, table.name, p.builtin)) {
    auto rules = netlink::nft_get_rules(conn, table.family, table.name, p.builtin);
    if (!rules) {
      // Detail beyond the clean-up report lines: debug level only.
      logger::Debug("cleanup: list rules of %s/%s: %s", table.name, p.builtin, rules.error());
    } else {
      for (const auto& r : *rules) {
        if (!is_jump_rule(r, p.own)) continue;
        netlink::NftBatch batch;
        batch.add(netlink::nft_del_rule_request(table.family, table.name, p.builtin, r.handle));
        if (auto st = batch.commit(conn); !st)
          logger::Debug("cleanup: delete jump rule %s/%s -> %s: %s", table.name, p.builtin, p.own, st.error());
        break;
      }
    }
  }

  // The chain list again: the deletion above may have changed use counts,
  // never names, but a fresh list keeps this step independent.
  chains = netlink::nft_list_chains(conn, table.family);
  if (!chains) {
    logf("cleanup: did not find ts-chain: %s", chains.error());
    return;
  }
  if (!find_chain(*chains, table.name, p.own)) return;
  netlink::NftBatch batch;
  batch.add(netlink::nft_flush_chain_request(table.family, table.name, p.own));
  batch.add(netlink::nft_del_chain_request(table.family, table.name, p.own));
  auto st = batch.commit(conn);
  logf("cleanup: delete and flush chain %s: %s", p.own, st ? std::string("<nil>") : st.error().text());
}

}  // namespace

void IPTablesCleanup(logger::Logf logf, const Env& env) {
  for (Family family : {Family::IPv4, Family::IPv6}) {
    Status result = ok();
    if (auto ipt = IPTables::open(family, env.search_path, env.run); !ipt) {
      result = fail(ipt.error());
    } else {
      delete_jumps(logf, *ipt);
      result = delete_chains(*ipt);
    }
    if (!result)
      logf(family == Family::IPv4 ? "linuxfw: clear iptables: %v" : "linuxfw: clear ip6tables: %v", result.error());
  }
}

void NfTablesCleanUp(logger::Logf logf, const Env& env) {
  auto conn = nft_connect(env);
  if (!conn) {
    logf("cleanup: nftables connection: %s", conn.error());
    return;
  }
  auto tables = netlink::nft_list_tables(*conn, netlink::kNfprotoUnspec);
  if (!tables) {
    logf("cleanup: list tables: %s", tables.error());
    return;
  }
  for (const auto& t : *tables) {
    if (t.name == "ts-filter" || t.name == "ts-nat") {
      netlink::NftBatch batch;
      batch.add(netlink::nft_del_table_request(t.family, t.name));
      if (auto st = batch.commit(*conn); !st) logf("cleanup: flush delete table %s: %s", t.name, st.error());
      continue;
    }
    for (const auto& p : kPairs)
      if (t.name == p.table) clean_pair(logf, *conn, t, p);
  }
}

}  // namespace zenmar::firewall
