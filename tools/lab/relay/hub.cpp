/*
 * Accepts devices' upgraded streams (optionally through TLS), checks their token against State and
 * serves them by method. connect and relay streams become Channels registered under mu_: command
 * channels by device id and relay channels by the key of the device's MAC. Relay frames are
 * forwarded between relay channels of one subnet, and signaling commands between command channels
 * of one subnet. A pipe binds a local TCP listener; each local connection sends "pipe" with a
 * fresh pipe_id to the device, which dials back with method pipe. That stream reaches pipe_one
 * through a PendingPipe and is spliced to the local connection. Shutdown cancels ctx_, closes
 * everything and joins all tasks.
 */
#include "hub.h"

#include <cstring>

#include "base/format.h"
#include "base/prefix_conn.h"
#include "batch.h"
#include "bridge/command.h"
#include "define/json.h"
#include "heartbeat/heartbeat.h"
#include "log.h"
#include "mac/hardware_addr.h"
#include "relay/header.h"

namespace zenmar::lab {

namespace {

// The status and body of the refusal a second session of a device gets;
// the agent stops when it finds this text in the body.
constexpr int kAlreadyLoginStatus = 403;
constexpr std::string_view kAlreadyLogin = "already login";
// The reply to a "signaling" command whose member is not connected here;
// the agent looks for this text in a successful reply.
constexpr std::string_view kPeerNotFound = "peer not found";
// How long a pipe's local half waits for the device's stream once the
// device has answered "pipe" (it dials back before answering).
constexpr std::chrono::seconds kPipeStreamWait{5};
// Read and write buffers of a relay channel: room for dozens of 1.4 KB
// packets per system call.
constexpr std::size_t kRelayBufferSize = 64 * 1024;

// Packs the bytes big-endian into one integer, first byte highest (bytes 0A 0B give 0x0A0B). This
// key indexes relays_ and is compared against frame destinations.
uint64_t mac_key(const relay::MacBytes& m) {
  uint64_t k = 0;
  for (uint8_t b : m) k = k << 8 | b;
  return k;
}

// The same derivation from the device id is used to register a relay channel and to check the
// source address of its frames.
relay::MacBytes device_mac(uint64_t id) {
  relay::MacBytes m{};
  const mac::HardwareAddr hw = mac::FromPeerID(id);
  std::memcpy(m.data(), hw.bytes().data(), m.size());
  return m;
}

// Big-endian: 0x0102 is stored as six zero bytes followed by 01 02; read_u64 reverses it.
void write_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

bridge::Bytes bytes_of(std::string_view s) { return bridge::Bytes(s.begin(), s.end()); }

// Errors and warnings go to Log; informational messages go to Verbose.
logger::Logs relay_logs() {
  logger::Logs logs;
  logs.Error = Log;
  logs.Warn = Log;
  logs.Info = Verbose;
  return logs;
}

}  // namespace

// One accepted command or relay stream. It is shared by its table entry, its serving thread and
// forwarders that looked it up.
struct Hub::Channel {
  Device device;
  int64_t session = 0;
  std::string remote, version;
  bool relay = false;
  relay::MacBytes mac{};
  std::shared_ptr<bridge::ConnImpl> conn;
  // Set once the 101 answer is out: before that nobody else may write.
  std::atomic<bool> ready{false};
  // Relay channels: the packet being forwarded (reader thread only).
  std::vector<uint8_t> packet;
  logger::Logs logs = relay_logs();
};

struct Hub::PendingPipe {
  uint64_t device = 0;
  // Capacity one: the first stream sent by serve_pipe is kept until pipe_one takes it, and a
  // second try_send fails.
  base::Chan<std::unique_ptr<base::Conn>> stream{1};
};

struct Hub::PipeListener {
  uint64_t device = 0;
  define::ForwardRule rule;
  std::unique_ptr<base::TcpListener> listener;
  std::mutex mu;
  // Weak references, so finished local connections are freed; Shutdown closes the ones still open.
  std::list<std::weak_ptr<base::Conn>> locals;  // for Shutdown
  base::TaskList tasks;
};

Hub::Hub(State& state, std::optional<tls::ServerConfig> tls, HubOptions options)
    : state_(state), tls_(std::move(tls)), opt_(options) {}

Hub::~Hub() { Shutdown(); }

void Hub::Shutdown() {
  // The exchange makes a second call a no-op, since the destructor calls Shutdown again.
  if (shut_.exchange(true)) return;
  ctx_.cancel();
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, ch] : commands_) all.push_back(ch);
    for (auto& [id, ch] : relays_) all.push_back(ch);
  }
  // Channels are collected under the lock and closed after it is released, so no close runs while
  // mu_ is held. Closing ends each channel's Serve, so its serve_channel unregisters it and
  // returns.
  for (auto& ch : all) (void)ch->conn->Close();
  all.clear();
  {
    std::lock_guard lock(pipes_mu_);
    for (auto& pl : pipes_) {
      // Closing a listener ends its accept loop, and closing a local connection ends its Splice,
      // so the pipe tasks can be joined below.
      pl->listener->close();
      std::lock_guard l2(pl->mu);
      for (auto& w : pl->locals) {
        if (auto c = w.lock()) (void)c->close();
      }
    }
  }
  tasks_.JoinAll();
  std::lock_guard lock(pipes_mu_);
  // pipes_ is cleared only after every pipe task has been joined, because those tasks hold raw
  // references to their PipeListener.
  for (auto& pl : pipes_) pl->tasks.JoinAll();
  pipes_.clear();
}

void Hub::Accept(std::unique_ptr<base::Conn> stream, bool tls) {
  if (shut_.load()) return;
  auto shared = std::make_shared<std::unique_ptr<base::Conn>>(std::move(stream));
  // Returns at once; the stream is served on a task in tasks_, which Shutdown joins.
  tasks_.Go([this, shared, tls] { serve(std::move(*shared), tls); });
}

void Hub::serve(std::unique_ptr<base::Conn> stream, bool tls) {
  const std::string remote = stream->remote_address();
  // Until the stream is handed over, the end of the hub closes it.
  base::Conn* raw = stream.get();
  // Until the stream is handed on, the hub's cancellation closes it. The registration is dropped
  // before the TLS handshake takes the stream, because raw would then point to a stream this code
  // no longer owns.
  auto closer = ctx_.on_done([raw] { (void)raw->close(); });
  if (tls) {
    // The handshake owns (and on failure destroys) the TCP stream; it is
    // bounded by its own deadline instead.
    closer = {};
    auto t = tls::Server(Context::background().with_timeout(opt_.upgrade_timeout), std::move(stream), *tls_);
    if (!t) {
      Verbose("tls handshake with %s fail: %v", remote, t.error());
      return;
    }
    stream = std::move(*t);
    raw = stream.get();
    closer = ctx_.on_done([raw] { (void)raw->close(); });
  }
  // The deadline bounds only the reading of the upgrade request; it is cleared afterwards, because
  // channels are long-lived.
  stream->set_read_deadline(base::Conn::time_point(Context::Clock::now() + opt_.upgrade_timeout));
  auto head = ReadUpgrade(*stream);
  if (!head) {
    Verbose("upgrade from %s fail: %v", remote, head.error());
    (void)stream->close();
    return;
  }
  stream->set_read_deadline(base::Conn::kNoDeadline);
  const UpgradeRequest& req = head->request;

  // Sends an HTTP refusal, half-closes so the client sees the whole body, and then closes.
  auto refuse = [&](int status, std::string_view body) {
    Log("refused %s %s?method=%s from %s: %d %s", req.http_method, req.path, req.method, remote, status, body);
    std::string resp = RefusalResponse(status, body);
    (void)stream->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)stream->close_write();
    (void)stream->close();
  };

  if (req.path != "/connection") return refuse(404, "not found");
  if (req.http_method != "GET") return refuse(400, "bad method");
  if (req.method != "connect" && req.method != "relay" && req.method != "pipe") {
    return refuse(400, "unknown method");
  }
  // A lookup failure answers 503; a lookup that finds no device for the token answers 401.
  auto device = state_.TokenDevice(req.token);
  if (!device) {
    Log("token lookup: %v", device.error());
    return refuse(503, "state unavailable");
  }
  if (!*device) return refuse(401, "invalid token");

  // From here on the channel or pipe code owns closing the stream.
  closer = {};
  if (req.method == "pipe") return serve_pipe(std::move(stream), std::move(*head), **device);
  serve_channel(std::move(stream), std::move(*head), **device, req.method == "relay");
}

void Hub::serve_channel(std::unique_ptr<base::Conn> stream, ReadHead head, const Device& device, bool relay) {
  const UpgradeRequest& req = head.request;
  auto ch = std::make_shared<Channel>();
  ch->device = device;
  ch->session = req.session;
  ch->remote = stream->remote_address();
  ch->version = req.version;
  ch->relay = relay;
  ch->mac = device_mac(device.id);
  // The buffer is sized once to the largest packet and reused for every frame this channel's
  // reader forwards.
  if (relay) ch->packet.resize(relay::kMaxPacket);

  // The handlers capture a raw pointer, because capturing ch would make ch->conn own its own
  // Channel. ch outlives every handler call because conn->Wait runs before serve_channel returns.
  Channel* self = ch.get();
  bridge::HandlerReceive on_receive;
  if (relay) {
    on_receive = [this, self](const Context&, bridge::Conn&, proto::Reader& payload, const bridge::Reply* reply) {
      return on_relay(*self, payload, reply);
    };
  } else {
    on_receive = bridge::CmdHandler(
        [this, self](const Context& ctx, bridge::Conn&, std::string_view name, std::span<const uint8_t> data) {
          return on_command(*self, ctx, name, data);
        },
        "relay node");
  }
  // raw allows the conflict refusal below to be written straight to the TCP or TLS stream.
  // WithPrefix puts back the bytes read past the upgrade head, so the bridge sees them first.
  base::Conn* raw = stream.get();
  auto full = base::WithPrefix(std::move(stream), std::move(head.rest));
  if (relay) {
    // Relay channels batch the frames forwarded to them (batch.h) and read
    // in large pieces: many small frames per system call either way.
    ch->conn = std::make_shared<bridge::ConnImpl>(Handle(std::make_shared<BatchedConn>(std::move(full))), on_receive,
                                                  [](bridge::Conn&) {}, kRelayBufferSize);
  } else {
    ch->conn = std::make_shared<bridge::ConnImpl>(std::move(full), on_receive, [](bridge::Conn&) {});
  }

  // One session per device: while the device's command channel stands,
  // channels of another session are refused. A channel of the same kind
  // from the same session replaces the older one (an agent that reconnects
  // before the node noticed the loss), and so does a relay channel of a
  // new session once the old command channel is gone.
  std::shared_ptr<Channel> replaced;
  bool conflict = false;
  {
    // Example: with a command channel of session 5 standing, a relay or command channel of session
    // 6 is refused. A relay of session 6 replaces an older relay only once no command channel is
    // registered. The new channel is registered before its 101 answer is sent, but it is marked
    // ready only afterwards.
    std::unique_lock lock(mu_);
    auto cmd = commands_.find(device.id);
    if (cmd != commands_.end() && cmd->second->session != req.session) {
      conflict = true;
    } else if (relay) {
      auto rel = relays_.find(mac_key(ch->mac));
      if (rel != relays_.end()) replaced = rel->second;
      relays_[mac_key(ch->mac)] = ch;
    } else {
      if (cmd != commands_.end()) replaced = cmd->second;
      commands_[device.id] = ch;
    }
  }
  if (conflict) {
    Log("refused %s of device %d session %d from %s: %s", req.method, device.id, req.session, ch->remote,
        kAlreadyLogin);
    std::string resp = RefusalResponse(kAlreadyLoginStatus, kAlreadyLogin);
    (void)raw->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)raw->close_write();
    (void)ch->conn->Close();
    return;
  }
  // The replaced channel is closed outside the lock. Its own thread then finds a different entry
  // in the table and leaves it in place.
  if (replaced) (void)replaced->conn->Close();

  base::Status st = base::ok();
  // With quick_start, no 101 answer is sent and the channel is ready at once.
  if (!req.quick_start) {
    std::string ok = SwitchingProtocols();
    st = ch->conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
  }
  if (st) {
    // Forwarders and command_channel skip channels that are not ready, so nothing else is written
    // to the stream before the 101 answer.
    ch->ready = true;
    Log("device %d (%s) session %d: %s channel from %s%s", device.id, device.name, req.session,
        relay ? "relay" : "command", ch->remote, req.quick_start ? " (quick start)" : "");

    heartbeat::Config hc;
    hc.PingInterval = opt_.ping_interval;
    hc.PingTimeout = opt_.ping_timeout;
    hc.LogError = StderrLog(base::sprintf("%s %d", relay ? "relay" : "command", device.id));
    heartbeat::Heartbeat hb(bridge::Command(ch->conn), hc);
    // The heartbeat runs on its own task while Serve blocks on this thread until the channel ends.
    // hb is captured by reference, so the task is joined before hb goes out of scope.
    base::Task hb_task = base::go([&] { (void)hb.Start(ctx_); });
    auto end = ch->conn->Serve(ctx_);
    // on_relay leaves frames pending in other channels' BatchedConns until this thread reads
    // again. Once Serve has ended, no further read will come, so they are written out here.
    FlushBatches();
    hb.Stop();
    hb_task.join();
    Log("device %d session %d: %s channel closed: %v", device.id, req.session, relay ? "relay" : "command",
        end ? Error("done") : end.error());
  }
  {
    std::unique_lock lock(mu_);
    auto& table = relay ? relays_ : commands_;
    auto it = table.find(relay ? mac_key(ch->mac) : device.id);
    // The entry is erased only if it is still this channel, so a replacement registered meanwhile
    // stays.
    if (it != table.end() && it->second == ch) table.erase(it);
  }
  (void)ch->conn->Close();
  // Its command tasks may hold work for other channels; none may run once
  // the last reference goes (it may go on another channel's thread).
  ch->conn->Wait();
}

// Only "signaling" is forwarded; every other name gets an empty success.
Result<bridge::Bytes> Hub::on_command(const Channel& ch, const Context& ctx, std::string_view name,
                                      std::span<const uint8_t> data) {
  if (name == "signaling") return forward_signaling(ch, ctx, data);
  // "ping" and anything this node does not know: an empty success, as the
  // agent answers unknown commands.
  return bridge::Bytes();
}

std::shared_ptr<Hub::Channel> Hub::command_channel(uint64_t device) const {
  std::shared_lock lock(mu_);
  auto it = commands_.find(device);
  if (it == commands_.end() || !it->second->ready.load()) return nullptr;
  return it->second;
}

Result<bridge::Bytes> Hub::forward_signaling(const Channel& from, const Context& ctx, std::span<const uint8_t> data) {
  // Header byte, the addressed member's id (8 bytes, big-endian), the SDP.
  if (data.size() < 9) return base::fail(errorf("bad signaling: %d bytes", data.size()));
  const uint64_t target = read_u64(data.data() + 1);
  auto to = command_channel(target);
  // A target that is not connected, not ready or in another subnet all get the same successful
  // "peer not found" body, not an error.
  if (!to || to->device.subnet != from.device.subnet) {
    Verbose("signaling from %d to %d: %s", from.device.id, target, kPeerNotFound);
    return bytes_of(kPeerNotFound);
  }
  // The receiver reads the identifier as the member that made the offer.
  bridge::Bytes payload(data.begin(), data.end());
  // The target id bytes are overwritten with the sender's id, so the receiver learns who made the
  // offer.
  write_u64(payload.data() + 1, from.device.id);
  auto reply = bridge::Command(to->conn).request(ctx.with_timeout(opt_.command_timeout), "signaling", payload,
                                                  bridge::kTypeFramed);
  if (!reply) {
    Verbose("signaling from %d to %d: %v", from.device.id, target, reply.error());
    return base::fail(reply.error());
  }
  return reply;
}

base::Status Hub::on_relay(Channel& ch, proto::Reader& payload, const bridge::Reply* reply) {
  // A non-null reply means a request rather than a frame. At most 256 bytes are read to decode its
  // name; an undecodable request gets no reply.
  if (reply) {
    // The agent's heartbeat ("ping") and any other request: an empty
    // success under the request's own name.
    uint8_t small[256];
    const std::size_t n = std::min(payload.Remaining(), sizeof small);
    if (auto st = proto::ReadFull(payload, std::span<uint8_t>(small, n)); !st) return st;
    auto cmd = bridge::DecodeCmd(std::span<const uint8_t>(small, n));
    if (!cmd) return base::ok();
    std::string answer = bridge::replyCmd(cmd->name, 'r') + ":";
    return (*reply)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }

  std::array<uint8_t, relay::kHeaderSize> header;
  // A frame shorter than the header is logged and dropped; returning ok keeps the channel open.
  if (payload.Remaining() < header.size()) {
    ch.logs.Warn("receive a bad ethernet pkt, size: %d", payload.Remaining());
    return base::ok();
  }
  if (auto st = proto::ReadFull(payload, header); !st) return st;
  auto addrs = relay::Is(header, ch.logs);
  if (!addrs) return base::ok();
  // A member sends only as itself.
  if (addrs->src != ch.mac) {
    Verbose("relay from device %d with source %x dropped", ch.device.id, addrs->src);
    return base::ok();
  }
  std::shared_ptr<Channel> to;
  {
    std::shared_lock lock(mu_);
    auto it = relays_.find(mac_key(addrs->dst));
    if (it != relays_.end()) to = it->second;
  }
  // Frames to an unknown, not yet ready or other-subnet destination are dropped without notice.
  if (!to || !to->ready.load() || to->device.subnet != ch.device.subnet) return base::ok();
  const std::size_t n = payload.Remaining();
  std::span<uint8_t> packet(ch.packet.data(), n);
  if (auto st = proto::ReadFull(payload, packet); !st) return st;
  const std::span<const uint8_t> parts[] = {header, packet};
  // Inside this Batch scope, Send only appends to the destination's pending bytes; they go out
  // when this reader next reads, or when the buffer fills.
  Batch batch;
  (void)to->conn->Send(parts);
  return base::ok();
}

void Hub::serve_pipe(std::unique_ptr<base::Conn> stream, ReadHead head, const Device& device) {
  const UpgradeRequest& req = head.request;
  auto refuse = [&](int status, std::string_view body) {
    Log("refused pipe of device %d: %d %s (echo %s)", device.id, status, body, WithoutPasswords(req.echo));
    std::string resp = RefusalResponse(status, body);
    (void)stream->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)stream->close_write();
    (void)stream->close();
  };
  auto rule = define::decode<define::ForwardRule>(req.echo);
  if (!rule) return refuse(400, "bad forward rule");
  std::shared_ptr<PendingPipe> pending;
  {
    std::shared_lock lock(mu_);
    // The pipe_id in the echoed rule is the one pipe_one added. Both the id and the device must
    // match a pending pipe.
    auto it = pending_.find(rule->Options.Get("pipe_id"));
    if (it != pending_.end()) pending = it->second;
  }
  if (!pending) return refuse(404, "unknown pipe");
  if (pending->device != device.id) return refuse(403, "pipe of another device");
  if (!req.quick_start) {
    std::string ok = SwitchingProtocols();
    // If the 101 answer cannot be written, the stream is dropped without a refusal.
    if (!stream->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()))) return;
  }
  Verbose("pipe %s of device %d connected", rule->Options.Get("pipe_id"), device.id);
  // A second stream for the same pipe is dropped (closed) here.
  (void)pending->stream.try_send(base::WithPrefix(std::move(stream), std::move(head.rest)));
}

Result<std::string> Hub::Command(uint64_t device, std::string_view name, std::string_view data) {
  auto ch = command_channel(device);
  if (!ch) return base::fail(errorf("device %d is not connected", device));
  auto r = bridge::Command(ch->conn).request(ctx_.with_timeout(opt_.command_timeout), name,
                                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                                                       data.size()),
                                              bridge::kTypeFramed);
  // The device's answer becomes "r DATA" and a failure becomes "e TEXT"; the admin socket sends
  // either after "ok".
  if (r) return "r " + std::string(r->begin(), r->end());
  return "e " + r.error().text();
}

// One entry per device with a ready channel: command channels give command=true, and relay
// channels set relay=true, adding an entry when the device has no ready command channel. The
// result is sorted by id.
std::vector<DeviceStatus> Hub::Devices() const {
  std::vector<DeviceStatus> out;
  std::shared_lock lock(mu_);
  for (auto& [id, ch] : commands_) {
    if (!ch->ready.load()) continue;
    DeviceStatus s;
    s.id = id;
    s.subnet = ch->device.subnet;
    s.session = ch->session;
    s.remote = ch->remote;
    s.version = ch->version;
    s.command = true;
    out.push_back(s);
  }
  for (auto& [key, ch] : relays_) {
    if (!ch->ready.load()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const DeviceStatus& s) { return s.id == ch->device.id; });
    if (it == out.end()) {
      DeviceStatus s;
      s.id = ch->device.id;
      s.subnet = ch->device.subnet;
      s.session = ch->session;
      s.remote = ch->remote;
      s.version = ch->version;
      out.push_back(s);
      it = out.end() - 1;
    }
    it->relay = true;
  }
  std::sort(out.begin(), out.end(), [](const DeviceStatus& a, const DeviceStatus& b) { return a.id < b.id; });
  return out;
}

Result<std::unique_ptr<Hub::PipeListener>> Hub::pipe_listener(uint64_t device, define::ForwardRule rule,
                                                             const std::string& host, uint16_t port) {
  auto l = base::listen_tcp(host, port);
  if (!l) return base::fail(errorf("pipe listen %s:%d: %w", host, port, l.error()));
  auto pl = std::make_unique<PipeListener>();
  pl->device = device;
  pl->rule = std::move(rule);
  // To is set to the device so the rule names its target.
  pl->rule.To = device;
  pl->listener = std::move(*l);
  return pl;
}

void Hub::start_pipe_listener(std::unique_ptr<PipeListener> pl) {
  // The listener is added to pipes_ before its task starts, so Shutdown can close it. raw stays
  // valid because pipes_ owns the listener until Shutdown clears it after joining.
  PipeListener* raw = pl.get();
  {
    std::lock_guard lock(pipes_mu_);
    pipes_.push_back(std::move(pl));
  }
  raw->tasks.Go([this, raw] { pipe_accept_loop(*raw); });
}

Result<std::string> Hub::OpenPipe(uint64_t device, const define::URL& dst, const define::URL& src,
                                  const define::Options& options, const std::string& host, uint16_t port) {
  if (shut_.load()) return base::fail(Error("shutting down"));
  // pipe_id is set per connection by pipe_one, so a caller-given value is refused.
  if (!options.Get("pipe_id").empty()) return base::fail(Error("option pipe_id is the node's own"));
  define::ForwardRule rule;
  rule.Dst = dst;
  rule.Src = src;
  rule.Options = options;
  const bool ftp = options.Get("scheme") == "ftp";
  if (!ftp) {
    auto pl = pipe_listener(device, rule, host, port);
    if (!pl) return base::fail(pl.error());
    std::string address = (*pl)->listener->address();
    start_pipe_listener(std::move(*pl));
    Log("pipe to device %d %s listening on %s", device, WithoutPasswords(dst.Text), address);
    return address;
  }

  // FTP: the control listener and the data listener one port above the
  // rule's Src port. With neither Src nor a fixed port, a few ephemeral
  // ports are tried until the next one up is free too.
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  for (int attempt = 0;; ++attempt) {
    auto control = pipe_listener(device, rule, host, port);
    if (!control) return base::fail(control.error());
    define::ForwardRule with_src = rule;
    if (src.empty()) {
      auto u = define::URL::parse(base::sprintf("tcp://%s:%d", bracketed, (*control)->listener->port()));
      if (!u) return base::fail(u.error());
      with_src.Src = *u;
    }
    unsigned src_port = 0;
    const std::string& pt = with_src.Src.Port;
    // Src's port counts only as 1 to 5 decimal digits; otherwise src_port stays 0.
    if (!pt.empty() && pt.size() <= 5 && pt.find_first_not_of("0123456789") == std::string::npos)
      src_port = static_cast<unsigned>(std::stoul(pt));
    const unsigned data_port = src_port + 1;
    if (data_port > 65535) return base::fail(errorf("no passive port above Src port %d", src_port));
    (*control)->rule = with_src;
    (*control)->rule.To = device;
    define::ForwardRule data_rule = with_src;
    auto data_dst = define::URL::parse(base::sprintf("tcp://127.0.0.1:%d", data_port));
    if (!data_dst) return base::fail(data_dst.error());
    data_rule.Dst = *data_dst;
    // The data listener's rule gets no options; it forwards plain TCP.
    data_rule.Options = define::Options{};
    auto data = pipe_listener(device, data_rule, host, static_cast<uint16_t>(data_port));
    if (!data) {
      if (src.empty() && port == 0 && attempt < 8) continue;
      return base::fail(data.error());
    }
    std::string address = (*control)->listener->address() + " " + (*data)->listener->address();
    start_pipe_listener(std::move(*control));
    start_pipe_listener(std::move(*data));
    Log("ftp pipe to device %d %s listening on %s (control, data)", device, WithoutPasswords(dst.Text), address);
    return address;
  }
}

void Hub::pipe_accept_loop(PipeListener& pl) {
  while (!ctx_.done()) {
    auto c = pl.listener->accept(ctx_);
    if (!c) return;
    std::shared_ptr<base::Conn> local(std::move(*c));
    {
      std::lock_guard lock(pl.mu);
      // Expired entries are pruned on each accept, so the list holds roughly the open connections.
      pl.locals.remove_if([](const std::weak_ptr<base::Conn>& w) { return w.expired(); });
      pl.locals.push_back(local);
    }
    pl.tasks.Go([this, &pl, local] { pipe_one(pl, local); });
  }
}

void Hub::pipe_one(PipeListener& pl, std::shared_ptr<base::Conn> local) {
  // Each local connection gets its own pipe_id, which the device echoes back when it dials in.
  const std::string id = std::to_string(++next_pipe_);
  define::ForwardRule rule = pl.rule;
  rule.Options.Set("pipe_id", id);
  auto pending = std::make_shared<PendingPipe>();
  pending->device = pl.device;
  {
    std::unique_lock lock(mu_);
    // The pending entry is registered before "pipe" is sent, because the device dials back before
    // it answers.
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::unique_lock lock(mu_);
    pending_.erase(id);
  };

  auto ch = command_channel(pl.device);
  if (!ch) {
    Log("pipe %s: device %d is not connected", id, pl.device);
    forget();
    (void)local->close();
    return;
  }
  const std::string json = define::encode(rule);
  auto r = bridge::Command(ch->conn).request(
      ctx_.with_timeout(opt_.pipe_timeout), "pipe",
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()), bridge::kTypeFramed);
  // The command channel is released here, so a long splice does not keep it alive.
  ch.reset();
  if (!r) {
    Log("pipe %s to device %d fail: %v", id, pl.device, r.error());
    forget();
    (void)local->close();
    return;
  }
  // Waits at most kPipeStreamWait for serve_pipe to hand over the device's stream. The entry is
  // forgotten afterwards, so a late stream finds no pipe.
  auto stream = pending->stream.recv(ctx_.with_timeout(kPipeStreamWait));
  forget();
  if (!stream) {
    Log("pipe %s: device %d answered but opened no stream: %v", id, pl.device, stream.error());
    (void)local->close();
    return;
  }
  auto pc = std::make_shared<bridge::ConnImpl>(
      std::move(*stream), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  // The bridge connection ignores framed messages and is switched to raw, so Splice copies the
  // bytes in both directions.
  pc->Upgrade(bridge::kTypeRaw);
  // The end of the hub ends the pipe in both directions.
  auto stop = ctx_.on_done([pc] { (void)pc->Close(); });
  auto res = pc->Splice(ctx_, *local);
  Verbose("pipe %s closed: %d bytes to device, %d bytes from device", id, res.out, res.in);
  // Waits for the bridge connection's tasks to finish before pc and local go away.
  pc->Wait();
}

}  // namespace zenmar::lab
