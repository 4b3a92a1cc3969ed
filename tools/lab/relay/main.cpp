// zenmar-lab-relay: the lab's relay node.
//
//   zenmar-lab-relay DIR [--listen HOST:PORT] [--tls-listen HOST:PORT]
//                        [--stun HOST:PORT] [--node-id N]
//                        [--ping-interval SECONDS] [--verbose]
//
// DIR is a lab made by `lab init` (state DIR/lab.db, certificate
// DIR/server.pem and DIR/server.key). With --node-id the ports of that
// node record are the defaults (on all addresses); otherwise only the TCP
// listener runs, on 127.0.0.1 with a free port. Once every listener is up
// the actual addresses are written to DIR/relay.addr ("tcp HOST:PORT",
// "tls HOST:PORT", "stun HOST:PORT", one per line); the admin socket is
// DIR/relay.sock. SIGTERM or SIGINT stops the node and removes both files.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "admin.h"
#include "base/format.h"
#include "bridge/log.h"
#include "hub.h"
#include "log.h"
#include "proto/frame.h"
#include "state.h"
#include "stun.h"
#include "tls/tls.h"

namespace zenmar::lab {
namespace {

struct Options {
  std::string dir;
  std::optional<std::string> listen, tls_listen, stun;
  uint64_t node_id = 0;
  double ping_interval = 5;
  bool verbose = false;
};

constexpr const char* kUsage =
    "usage: zenmar-lab-relay DIR [--listen HOST:PORT] [--tls-listen HOST:PORT] [--stun HOST:PORT]\n"
    "                        [--node-id N] [--ping-interval SECONDS] [--verbose]\n";

Result<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return base::fail(errorf("%s needs a value", a));
      return std::string(argv[++i]);
    };
    if (a == "--listen" || a == "--tls-listen" || a == "--stun" || a == "--node-id" || a == "--ping-interval") {
      auto v = value();
      if (!v) return base::fail(v.error());
      if (a == "--listen") o.listen = *v;
      if (a == "--tls-listen") o.tls_listen = *v;
      if (a == "--stun") o.stun = *v;
      if (a == "--node-id") {
        char* end = nullptr;
        o.node_id = std::strtoull(v->c_str(), &end, 10);
        if (v->empty() || *end || o.node_id == 0) return base::fail(errorf("bad node id %q", *v));
      }
      if (a == "--ping-interval") {
        char* end = nullptr;
        o.ping_interval = std::strtod(v->c_str(), &end);
        if (v->empty() || *end || !(o.ping_interval > 0)) return base::fail(errorf("bad ping interval %q", *v));
      }
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "-h" || a == "--help") {
      return base::fail(Error(""));
    } else if (!a.empty() && a[0] == '-') {
      return base::fail(errorf("unknown option %s", a));
    } else if (o.dir.empty()) {
      o.dir = a;
    } else {
      return base::fail(errorf("unexpected argument %q", a));
    }
  }
  if (o.dir.empty()) return base::fail(Error("missing DIR"));
  return o;
}

struct Listener {
  std::string kind;
  std::unique_ptr<base::TcpListener> l;
  base::Task task;
};

int run(const Options& o) {
  SetVerbose(o.verbose);
  bridge::SetLogHooks({.Debug = o.verbose ? StderrLog("bridge") : logger::Logf(), .Error = StderrLog("bridge")});
  proto::SetInfoLog(Verbose);

  auto state = State::Open(o.dir + "/lab.db");
  if (!state) {
    Log("%v", state.error());
    return 1;
  }
  std::optional<NodeRecord> node;
  if (o.node_id != 0) {
    auto n = (*state)->Node(o.node_id);
    if (!n) {
      Log("%v", n.error());
      return 1;
    }
    if (!*n) {
      Log("node %d is not in %s (lab add-node)", o.node_id, o.dir);
      return 1;
    }
    node = **n;
  }
  auto listen = o.listen;
  auto tls_listen = o.tls_listen;
  auto stun = o.stun;
  if (node) {
    if (!listen) listen = base::sprintf("0.0.0.0:%d", node->http_port);
    if (!tls_listen) tls_listen = base::sprintf("0.0.0.0:%d", node->https_port);
    if (!stun) stun = base::sprintf("0.0.0.0:%d", node->stun_port);
  }
  if (!listen) listen = "127.0.0.1:0";

  std::optional<tls::ServerConfig> tls;
  if (tls_listen) {
    tls = tls::ServerConfig{o.dir + "/server.pem", o.dir + "/server.key"};
    // Each handshake loads these; refuse to start when they cannot be read.
    for (const auto& file : {tls->cert_file, tls->key_file}) {
      if (::access(file.c_str(), R_OK) != 0) {
        Log("tls: cannot read %s: %v", file, Error::from_errno(errno));
        return 1;
      }
    }
  }

  HubOptions ho;
  ho.node_id = o.node_id;
  ho.ping_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(o.ping_interval));
  // A ping may take 4/5 of the interval, as with the agent's 5 s and 4 s.
  ho.ping_timeout = ho.ping_interval * 4 / 5;
  Hub hub(**state, tls, ho);

  Context accepting = Context::background().child();
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::string> addr_lines;
  auto start = [&](const std::string& kind, const std::string& where) -> bool {
    auto hp = SplitHostPort(where);
    if (!hp) {
      Log("--%s: %v", kind, hp.error());
      return false;
    }
    auto l = base::listen_tcp(hp->first, hp->second);
    if (!l) {
      Log("%s listen %s: %v", kind, where, l.error());
      return false;
    }
    auto li = std::make_unique<Listener>();
    li->kind = kind;
    li->l = std::move(*l);
    addr_lines.push_back(kind + " " + li->l->address());
    Listener* raw = li.get();
    const bool is_tls = kind == "tls";
    li->task = base::go([&hub, &accepting, raw, is_tls] {
      while (true) {
        auto c = raw->l->accept(accepting);
        if (!c) return;
        hub.Accept(std::move(*c), is_tls);
      }
    });
    listeners.push_back(std::move(li));
    return true;
  };
  bool ok = start("tcp", *listen) && (!tls_listen || start("tls", *tls_listen));
  std::unique_ptr<StunServer> stun_server;
  if (ok && stun) {
    auto hp = SplitHostPort(*stun);
    auto s = hp ? StunServer::Listen(hp->first, hp->second) : Result<std::unique_ptr<StunServer>>(base::fail(hp.error()));
    if (!s) {
      Log("stun: %v", s.error());
      ok = false;
    } else {
      stun_server = std::move(*s);
      addr_lines.push_back("stun " + stun_server->address());
    }
  }
  std::unique_ptr<AdminServer> admin;
  if (ok) {
    auto a = AdminServer::Listen(o.dir + "/relay.sock", hub, o.node_id);
    if (!a) {
      Log("%v", a.error());
      ok = false;
    } else {
      admin = std::move(*a);
    }
  }

  const std::string addr_file = o.dir + "/relay.addr";
  if (ok) {
    // Written whole and renamed, so a reader never sees half of it.
    const std::string tmp = addr_file + ".tmp";
    {
      std::ofstream f(tmp);
      for (auto& line : addr_lines) f << line << "\n";
    }
    ::rename(tmp.c_str(), addr_file.c_str());
    std::string joined;
    for (auto& line : addr_lines) joined += (joined.empty() ? "" : ", ") + line;
    Log("relay node%s listening: %s", o.node_id ? base::sprintf(" %d", o.node_id) : std::string(), joined);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    Log("signal %d: stopping", sig);
    ::unlink(addr_file.c_str());
  }

  admin.reset();
  accepting.cancel();
  for (auto& li : listeners) li->l->close();
  for (auto& li : listeners) li->task.join();
  stun_server.reset();
  hub.Shutdown();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace zenmar::lab

int main(int argc, char** argv) {
  // Signals are taken by sigwait on the main thread; every thread started
  // later inherits the mask. A peer that goes away mid-write is an error
  // value, not a signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto o = zenmar::lab::parse(argc, argv);
  if (!o) {
    if (!o.error().text().empty()) std::fprintf(stderr, "zenmar-lab-relay: %s\n", o.error().what());
    std::fputs(zenmar::lab::kUsage, stderr);
    return 2;
  }
  return zenmar::lab::run(*o);
}
