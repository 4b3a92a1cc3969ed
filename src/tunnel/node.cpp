#include "tunnel/node.h"

#include <tuple>

#include "base/errc.h"
#include "base/format.h"
#include "base/prefix_conn.h"
#include "connector/connector.h"
#include "tunnel/mask.h"
#include "tunnel/upgrade.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::tunnel {

const Error& ErrDialFail() {
  static const Error* err = new Error("dial fail");
  return *err;
}

std::vector<std::string> Candidates(const std::string& host, const netip::Addr& ipv6, const netip::Addr& ipv4,
                                    uint16_t port) {
  std::vector<std::string> out;
  if (host.find(':') != std::string::npos) {
    out.push_back(base::sprintf("[%s]:%d", host, port));
  } else {
    out.push_back(base::sprintf("%s:%d", host, port));
  }
  if (ipv6.is_valid()) out.push_back(base::sprintf("[%s]:%d", ipv6.String(), port));
  if (ipv4.is_valid()) out.push_back(base::sprintf("%s:%d", ipv4.String(), port));
  return out;
}

namespace {

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

bridge::HandlerReceive ignore_frames() {
  return [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) -> Status { return base::ok(); };
}
bridge::HandlerClose ignore_close() {
  return [](bridge::Conn&) {};
}

// Logs how a connection's reader ended, unless its context was cancelled.
std::function<void(const Status&)> log_serve_end(const Context& ctx, logger::Logf error) {
  return [ctx, error](const Status& st) {
    if (st) return;
    if (ctx.done() && is(st.error(), ctx.err())) return;
    error("conn error: %v", st.error());
  };
}

}  // namespace

Node::Node(Options options)
    : RelayRPPS(*options.clock), RelayWPPS(*options.clock), opt_(std::move(options)) {
  relay::Options ro;
  ro.logs = opt_.logs;
  ro.clock = opt_.clock;
  relay_ = std::make_shared<relay::PacketConn>(ro);
  if (!opt_.executor) opt_.executor = UnsupportedExecutor();
  if (!opt_.pipes) opt_.pipes = PipeTasks();
}

const std::shared_ptr<base::TaskList>& PipeTasks() {
  static auto* tasks = new std::shared_ptr<base::TaskList>(std::make_shared<base::TaskList>());
  return *tasks;
}

Node::~Node() {
  const Channel ch = channel_.with([](Channel& c) {
    c.destroying = true;  // the close handler no longer calls out
    return c;
  });
  // Pipes are left running: each lives as long as its splice.
  ch.hb_ctx.cancel(base::ErrNetClosed());
  if (ch.heartbeat) ch.heartbeat->Stop();
  if (hb_task_.joinable()) hb_task_.join();
  if (ch.conn) {
    (void)ch.conn->Close();
    ch.conn->Wait();  // the reader and the command bodies
  }
  (void)relay_->Close();
}

bool Node::IsConnected() const {
  return channel_.read([](const Channel& c) { return c.signaling != nullptr; });
}

// ---- dial and upgrade --------------------------------------------------------

Result<std::vector<uint8_t>> Node::upgrade(const Context& ctx, base::Conn& stream, std::string_view method,
                                           const std::string& echo) {
  UpgradeRequest req;
  req.method = std::string(method);
  req.host = Host;
  req.token = Token;
  req.session = Session;
  req.echo = echo;
  req.quick_start = State->QuickBoot() == 1;
  auto text = BuildUpgradeRequest(req);
  if (!text) return base::fail(text.error());
  if (auto st = stream.write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
      !st)
    return base::fail(st.error());
  if (req.quick_start) return std::vector<uint8_t>{};

  auto resp = ReadUpgradeResponse([&](std::span<uint8_t> buf) { return stream.read(ctx, buf); });
  if (!resp) return base::fail(errorf("%w: Read Reponse failed", resp.error()));
  if (resp->status != 101) return base::fail(errorf("GET failed: %d %s", resp->status, resp->body));
  return std::move(resp->rest);
}

Result<std::unique_ptr<base::Conn>> Node::dial(const Context& ctx, std::string_view method, const std::string& echo) {
  const int64_t use_tls = State->UseTls();
  const bool tls = use_tls == 1;
  const auto candidates = Candidates(Host, PublicIPv6, PublicIPv4, tls ? HTTPSPort : HTTPPort);
  Error last("no address to try");
  for (const auto& addr : candidates) {
    opt_.logs.Debug("try to connect: %s tls:%d host:%s", addr, use_tls, Host);
    auto stream = tls ? connector::TlsDialContext(ctx, Host, addr) : connector::DialContext(ctx, addr);
    if (!stream) {
      opt_.logs.Warn("connect fail: %s tls:%d host:%s", addr, use_tls, Host);
      last = stream.error();
      continue;
    }
    opt_.logs.Debug("connected: %s %s", addr, Host);

    // The watchdog: a node that does not complete the upgrade in time, or a
    // context that ends meanwhile, gets the stream closed under the upgrade.
    base::Conn* raw = stream->get();
    Context watchdog = ctx.with_timeout(opt_.upgrade_timeout);
    auto armed = watchdog.on_done([raw] { (void)raw->close(); });
    auto rest = upgrade(ctx, **stream, method, echo);
    armed = {};  // disarmed before dial returns
    watchdog.cancel();
    if (!rest) {
      opt_.logs.Error("upgrade fail: %s tls:%d host:%s", addr, use_tls, Host);
      (void)(*stream)->close();
      return base::fail(rest.error());
    }
    return base::WithPrefix(std::move(*stream), std::move(*rest));
  }
  return base::fail(errorf("%w: %v tls:%d host:%s", last, list_text(candidates), use_tls, Host));
}

// ---- command channel ---------------------------------------------------------

Status Node::Connect(const Context& ctx) {
  if (channel_.read([](const Channel& c) { return c.conn != nullptr; }))
    return base::fail(errorf("node %d already connected", ID));
  auto stream = dial(ctx, kMethodConnect, "");
  if (!stream) {
    opt_.logs.Error("connect node %d fail: %v", ID, stream.error());
    return base::fail(base::join({stream.error(), ErrDialFail()}));
  }

  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(*stream),
      bridge::CmdHandler(
          [this](const Context& c, bridge::Conn& bc, std::string_view name, std::span<const uint8_t> data) {
            return handlerReceive(c, bc, name, data);
          },
          "node"),
      [this](bridge::Conn&) { on_closed(); });
  auto signaling = std::make_shared<bridge::Command>(conn);

  heartbeat::Config cfg;
  cfg.PingInterval = opt_.ping_interval;
  cfg.PingTimeout = opt_.ping_timeout;
  cfg.PingNotResponseLimit = opt_.ping_not_response_limit;
  cfg.HandlerPong = [this](heartbeat::Duration rtt) {
    rtt_.store(rtt.count());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
    opt_.logs.Debug("rtt: %.2f ms", static_cast<double>(us) / 1000.0);
  };
  cfg.LogError = logger::WithPrefix(opt_.logs.Error, "NODE");
  auto hb = std::make_shared<heartbeat::Heartbeat>(*signaling, cfg, *opt_.clock);

  Context hb_ctx = ctx.child();
  // Made before the reader starts: a channel lost at once must find the
  // heartbeat's context to end it.
  channel_.with([&](Channel& c) {
    c.hb_ctx = hb_ctx;
    c.life = ctx;
    c.conn = conn;
    c.signaling = signaling;
    c.heartbeat = hb;
  });
  conn->Start(ctx, log_serve_end(ctx, opt_.logs.Error));
  hb_task_ = base::go([hb, hb_ctx] { (void)hb->Start(hb_ctx); });
  return base::ok();
}

void Node::on_closed() {
  // Not the connection: this runs on its reader, which must not end up
  // holding the last reference to it.
  const auto [hb, hb_ctx, destroying] =
      channel_.read([](const Channel& c) { return std::tuple(c.heartbeat, c.hb_ctx, c.destroying); });
  (void)relay_->Close();
  if (hb) hb->Stop();
  hb_ctx.cancel(base::ErrNetClosed());
  if (!destroying && ClosedHandler) ClosedHandler(*this);
}

Result<Bytes> Node::Request(const Context& ctx, std::string_view cmd, std::span<const uint8_t> data) {
  const auto sig = channel_.read([](const Channel& c) { return c.signaling; });
  if (!sig) return base::fail(errorf("node %d not connected", ID));
  return sig->request(ctx, cmd, data, bridge::kTypeFramed);
}

Status Node::Close() {
  RelayRPPS.Clear();
  RelayWPPS.Clear();
  const auto sig = channel_.read([](const Channel& c) { return c.signaling; });
  std::vector<Error> errs;
  if (sig) {
    if (auto st = sig->Close(); !st) errs.push_back(st.error());
  }
  if (auto st = relay_->Close(); !st) errs.push_back(st.error());
  if (errs.empty()) return base::ok();
  return base::fail(base::join(std::move(errs)));
}

Result<Bytes> Node::handlerReceive(const Context& ctx, bridge::Conn&, std::string_view cmd,
                                   std::span<const uint8_t> data) {
  if (opt_.logs.Debug.Enabled()) {  // the masked copy of the payload only when written
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    opt_.logs.Debug("handlerReceive: cmd: %s, data: %s", cmd, MaskURLPasswords(text));
  }
  if (cmd == "close") {
    if (ShutdownHandler) ShutdownHandler(*this, Error("Closed by Server"));
    return base::fail(base::ErrNetClosed());
  }
  if (cmd == "renew") {
    if (!RenewHandler) return Bytes{};
    return RenewHandler(ctx, data);
  }
  if (cmd == "signaling") {
    if (!SignalingHandler) return Bytes{};
    return SignalingHandler(ctx, *this, data);
  }
  if (cmd == "pipe") return pipe(ctx, data);
  return Bytes{};
}

// ---- relay channel -----------------------------------------------------------

Status Node::EnabledRelay(const Context& ctx, std::shared_ptr<relay::ReceiveQueue> rq,
                          std::shared_ptr<relay::SendQueue> sq) {
  std::lock_guard serial(relay_mu_);
  if (!relay_->Disabled()) return base::ok();
  auto stream = dial(ctx, kMethodRelay, "");
  if (!stream) {
    opt_.logs.Error("connect node %d fail: %v", ID, stream.error());
    return base::fail(base::join({ErrDialFail(), stream.error()}));
  }
  // The channel installs its own handlers in Open.
  auto conn = std::make_shared<bridge::ConnImpl>(std::move(*stream), ignore_frames(), ignore_close());
  Context vctx = ctx.with_value<NodeIDValue>(std::make_shared<const NodeIDValue>(NodeIDValue{ID}));
  // Open before the reader starts, so that the node's first ping already
  // finds the channel's handlers.
  if (auto st = relay_->Open(vctx, ID, uniaddr::ParsePeerID(State->PeerID()), std::move(rq), std::move(sq), conn);
      !st) {
    (void)conn->Close();
    return st;
  }
  conn->Start(ctx, log_serve_end(ctx, opt_.logs.Error));
  return base::ok();
}

}  // namespace zenmar::tunnel
