#include "bridge/conn.h"

#include <execinfo.h>

#include <stdexcept>
#include <thread>

#include "base/buffer_pool.h"
#include "base/errc.h"
#include "base/format.h"
#include "bridge/log.h"

namespace zenmar::bridge {

const Error& ErrConnType() {
  static const Error* err = new Error("conn type error");
  return *err;
}
const Error& ErrUnexpectedEOF() {
  static const Error* err = new Error("unexpected EOF");
  return *err;
}

// --- message numbers and the request table ---------------------------------

uint32_t MsgID::Next() {
  uint32_t v = v_.fetch_add(1) + 1;
  if (v >= 0xFFFFFF) {
    v_.store(0);
    v = v_.fetch_add(1) + 1;
  }
  return v;
}

Result<Bytes> reply::Exec(const Context& ctx, uint32_t type, const std::function<Status(uint32_t)>& send) {
  uint32_t id = RequestID(type, msgid_.Next());
  auto q = std::make_shared<Queue>();
  {
    std::unique_lock lock(mu_);
    queue_[id] = q;
  }
  auto forget = [&] {
    std::unique_lock lock(mu_);
    auto it = queue_.find(id);
    if (it != queue_.end() && it->second == q) queue_.erase(it);
  };
  if (auto st = send(id); !st) {
    forget();
    return base::fail(st.error());
  }
  auto got = q->pop(ctx);
  forget();
  if (!got) return base::fail(got.error());
  return std::move(**got);
}

std::shared_ptr<reply::Queue> reply::Lookup(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = queue_.find(id & ~kReplyFlag);
  return it == queue_.end() ? nullptr : it->second;
}

std::size_t reply::Pending() const {
  std::shared_lock lock(mu_);
  return queue_.size();
}

// --- connection ---------------------------------------------------------------

ConnImpl::ConnImpl(std::unique_ptr<base::Conn> stream, HandlerReceive on_receive, HandlerClose on_close,
                   std::size_t buffer_size)
    : stream_(std::move(stream)), io_(*stream_), rd_(io_, buffer_size), wr_(io_, buffer_size) {
  HandleReceive(std::move(on_receive));
  HandleClosed(std::move(on_close));
}

ConnImpl::~ConnImpl() {
  // An owner that never closed us: end the stream (so a blocked Serve
  // returns) without the close handler, whose captures may be gone.
  if (!closed_.exchange(true)) (void)stream_->close();
  life_.cancel(base::ErrNetClosed());
  tasks_.JoinAll();
}

void ConnImpl::HandleClosed(HandlerClose h) {
  if (!h) throw std::invalid_argument("handle is nil");
  auto p = std::make_shared<const HandlerClose>(std::move(h));
  std::lock_guard lock(handlers_mu_);
  on_close_ = std::move(p);
}

void ConnImpl::HandleReceive(HandlerReceive h) {
  if (!h) throw std::invalid_argument("handle is nil");
  auto p = std::make_shared<const HandlerReceive>(std::move(h));
  std::lock_guard lock(handlers_mu_);
  on_receive_ = std::move(p);
}

void ConnImpl::RWMiddleWare(std::vector<MiddleWare> m) {
  if (!m.empty()) ErrorLog()("bridge: middleware not supported, %d ignored", m.size());
}

void ConnImpl::raise_type(uint32_t type) {
  uint32_t cur = type_.load();
  while (cur < type && !type_.compare_exchange_weak(cur, type)) {
  }
}

void ConnImpl::Upgrade(uint32_t type) { raise_type(type); }

Status ConnImpl::type_error(uint32_t type) {
  return base::fail(errorf("bridge: %w: %d, %w", ErrConnType(), type, base::ErrClosedPipe()));
}

namespace {
// The connection's buffered writer with Flush withheld, so Pack leaves the
// frame in the buffer.
class NoFlush final : public proto::StreamWriter {
 public:
  explicit NoFlush(proto::StreamWriter& w) : w_(w) {}
  Status Write(std::span<const uint8_t> data) override { return w_.Write(data); }

 private:
  proto::StreamWriter& w_;
};
}  // namespace

proto::Counted ConnImpl::send(uint32_t id, proto::Buffers buffers, bool flush) {
  proto::Counted r;
  {
    std::lock_guard lock(wlock_);
    if (flush) {
      r = proto::Pack(wr_, id, buffers);
    } else {
      NoFlush nf(wr_);
      r = proto::Pack(nf, id, buffers);
    }
  }
  if (!r.ok()) {
    ErrorLog()("bridge send fail: %v", r.status.error());
    r.status = base::fail(errorf("bridge: %w: %w", ErrUnexpectedEOF(), r.status.error()));
  }
  return r;
}

proto::Counted ConnImpl::Send(proto::Buffers buffers) {
  uint32_t t = type_.load();
  if (t != kTypeFramed) {
    ErrorLog()("bridge send conn type error: %d", t);
    return {0, type_error(t)};
  }
  return send(MessageID(replying_.NextMsgID()), buffers);
}

proto::Counted ConnImpl::SendDeferred(proto::Buffers buffers) {
  uint32_t t = type_.load();
  if (t != kTypeFramed) {
    ErrorLog()("bridge send conn type error: %d", t);
    return {0, type_error(t)};
  }
  return send(MessageID(replying_.NextMsgID()), buffers, false);
}

Status ConnImpl::Flush() {
  Status st;
  {
    std::lock_guard lock(wlock_);
    st = wr_.Flush();
  }
  if (!st) {
    ErrorLog()("bridge send fail: %v", st.error());
    return base::fail(errorf("bridge: %w: %w", ErrUnexpectedEOF(), st.error()));
  }
  return st;
}

Result<Bytes> ConnImpl::request(const Context& ctx, std::span<const uint8_t> payload, uint32_t type) {
  uint32_t t = type_.load();
  if (t != kTypeFramed) return base::fail(errorf("%w: %d", ErrConnType(), t));
  auto got = replying_.Exec(ctx, type, [&](uint32_t id) -> Status {
    const std::span<const uint8_t> one[] = {payload};
    auto r = send(id, one);
    if (!r.ok()) ErrorLog()("request send fail: %v", r.status.error());
    return r.status;
  });
  if (!got) ErrorLog()("request reply error: %v", got.error());
  return got;
}

Status ConnImpl::on_frame(const Context& ctx, uint32_t id, proto::Reader& payload) {
  uint32_t t = (id & kTypeBits) >> kTypeShift;
  if (t != 0 && type_.load() < t) raise_type(t);

  const bool is_request = id & kRequestFlag;
  const bool is_reply = id & kReplyFlag;
  if (is_request && is_reply) {
    auto data = std::make_shared<Bytes>(payload.Remaining());
    if (auto st = proto::ReadFull(payload, *data); !st) {
      ErrorLog()("need reply receive fail: %v", st.error());
      return st;
    }
    auto q = replying_.Lookup(id);
    if (!q) return base::ok();  // nobody waits any more: dropped at once
    // Common case: the requester is already waiting in pop().
    if (q->try_push(data)) return base::ok();
    if (inline_tasks_.load()) return base::ok();  // a hand-off here would stall the only thread
    // The reply overtook its requester (sent, but not in pop() yet): hand
    // over from a task for at most kReplyHandOff, so the reader never waits
    // for a requester.
    tasks_.Go([q, data] { (void)q->push(Context::background().with_timeout(kReplyHandOff), data); });
    return base::ok();
  }

  std::shared_ptr<const HandlerReceive> handler;
  {
    std::lock_guard lock(handlers_mu_);
    handler = on_receive_;
  }
  Status st;
  if (is_request) {
    const Reply reply_fn = [this, id](std::span<const uint8_t> data) -> Status {
      const std::span<const uint8_t> one[] = {data};
      return send(id | kReplyFlag, one).status;
    };
    st = (*handler)(ctx, *this, payload, &reply_fn);
  } else {
    st = (*handler)(ctx, *this, payload, nullptr);
  }
  if (!st) {
    if (is(st.error(), base::ErrNetClosed())) return st;
    ErrorLog()("receive fail: %v", st.error());
  }
  return base::ok();
}

Status ConnImpl::Serve(const Context& ctx) {
  // Handlers run under a context that also ends when this connection closes.
  Context hctx = ctx.child();
  {
    std::lock_guard lock(handlers_mu_);
    life_links_.push_back(life_.on_done([hctx] { hctx.cancel(base::ErrNetClosed()); }));
  }
  // A reader blocked in the stream wakes when ctx ends: the deadline is
  // moved to the past (the stream's own reads take no context).
  auto wake = ctx.on_done([this] { stream_->set_read_deadline(Context::Clock::now() - std::chrono::seconds(1)); });

  while (type_.load() == kTypeFramed) {
    if (ctx.done()) {
      Close();
      return base::fail(ctx.err());
    }
    auto st = proto::Unpack(rd_, [&](uint32_t id, proto::Reader& payload) { return on_frame(hctx, id, payload); });
    if (!st) {
      Close();
      if (ctx.done()) return base::fail(ctx.err());
      return st;
    }
  }
  uint32_t t = type_.load();
  if (t > kTypeRaw && !closed_.load()) {
    // The peer asked for a connection type this side does not know; nothing
    // would ever read or close the stream again.
    Close();
    return base::fail(errorf("%w: %d", ErrConnType(), t));
  }
  return base::ok();
}

void ConnImpl::Go(std::function<void()> fn) {
  if (inline_tasks_.load()) {
    fn();
    return;
  }
  tasks_.Go(std::move(fn));
}

void ConnImpl::Start(const Context& ctx, std::function<void(const Status&)> on_end) {
  tasks_.Go([this, ctx, on_end = std::move(on_end)] {
    auto st = Serve(ctx);
    if (on_end) on_end(st);
  });
}

namespace {
std::string call_trace() {
  void* frames[16];
  int n = ::backtrace(frames, 16);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {
    out += names ? names[i] : base::sprintf("%x", reinterpret_cast<uintptr_t>(frames[i]));
    out += '\n';
  }
  std::free(names);
  return out;
}
}  // namespace

Status ConnImpl::Close() {
  if (closed_.exchange(true)) return base::ok();
  // The banner's call trace costs a stack walk and a symbol lookup (tens
  // of microseconds): only on the closing call, and only when the debug hook
  // would write it.
  if (auto debug = DebugLog(); debug.Enabled()) debug("\n---- conn closed -----\n%s", call_trace());
  raise_type(kTypeClosed);
  life_.cancel(base::ErrNetClosed());
  std::shared_ptr<const HandlerClose> handler;
  {
    std::lock_guard lock(handlers_mu_);
    handler = on_close_;
  }
  (*handler)(*this);
  return stream_->close();
}

Result<std::size_t> ConnImpl::Read(std::span<uint8_t> buf) {
  uint32_t t = type_.load();
  if (t != kTypeRaw) {
    ErrorLog()("bridge conn type error: %d", t);
    return base::fail(type_error(t).error());
  }
  if (std::size_t held = rd_.Buffered(); held > 0) {
    auto n = rd_.Read(buf.first(std::min(held, buf.size())));
    if (!n) {
      ErrorLog()("copy from brw fail: %v", n.error());
      return n;
    }
    return n;
  }
  return stream_->read(buf);
}

Status ConnImpl::Write(std::span<const uint8_t> data) { return stream_->write(data); }

Status ConnImpl::SetDeadline(time_point t) {
  stream_->set_deadline(t);
  return base::ok();
}
Status ConnImpl::SetReadDeadline(time_point t) {
  stream_->set_read_deadline(t);
  return base::ok();
}
Status ConnImpl::SetWriteDeadline(time_point t) {
  stream_->set_write_deadline(t);
  return base::ok();
}

}  // namespace zenmar::bridge
