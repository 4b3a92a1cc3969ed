// Raw-mode splicing of a bridge connection with a local stream.
#include <mutex>
#include <optional>

#include "base/buffer_pool.h"
#include "base/errc.h"
#include "base/format.h"
#include "base/task.h"
#include "bridge/conn.h"
#include "bridge/log.h"

namespace zenmar::bridge {

namespace {

struct Copied {
  uint64_t n = 0;
  Status status;
};

// Copies src to dst through one pooled 20480-byte buffer until src ends or a
// read or write fails, then ends dst's sending side and gives dst's reading
// side (the opposite copy) ConnImpl::kSpliceLinger to finish.
Copied splice(base::Conn& dst, base::Conn& src) {
  Copied c;
  {
    auto buf = base::splice_pool().get();
    for (;;) {
      auto n = src.read(buf.span());
      if (!n) {
        if (!is(n.error(), base::ErrEOF())) c.status = base::fail(n.error());
        break;
      }
      if (auto st = dst.write(buf.first(*n)); !st) {
        c.status = st;
        break;
      }
      c.n += *n;
    }
  }
  (void)dst.close_write();
  dst.set_read_deadline(Context::Clock::now() + ConnImpl::kSpliceLinger);
  return c;
}

}  // namespace

SpliceResult ConnImpl::Splice(const Context& ctx, base::Conn& other) {
  uint32_t t = type_.load();
  if (t != kTypeRaw) {
    ErrorLog()("bridge conn type error: %d", t);
    (void)other.close();
    Close();
    return {0, 0, type_error(t)};
  }

  std::mutex mu;
  std::optional<Error> first;
  auto record = [&](const Status& st) {
    if (st) return;
    std::lock_guard lock(mu);
    if (!first) first = st.error();
  };
  // A cancelled context ends both copies by closing both streams.
  auto stop = ctx.on_done([this, &other] {
    (void)other.close();
    (void)stream_->close();
  });

  uint64_t in = 0;
  base::Task inbound = base::go([&] {
    // Bytes that arrived behind the upgrade or the last frame come first.
    std::size_t held = rd_.Buffered();
    if (held > 0) {
      auto buf = base::splice_pool().get();
      auto n = rd_.Read(buf.first(std::min(held, buf.size())));
      Status st = n ? other.write(buf.first(*n)) : Status(base::fail(n.error()));
      if (!st) {
        ErrorLog()("copy from brw fail: %v", st.error());
        record(st);
        return;
      }
      in += *n;
    }
    auto c = splice(other, *stream_);
    in += c.n;
    record(c.status);
  });
  auto out = splice(*stream_, other);
  record(out.status);
  inbound.join();
  stop = {};

  (void)other.close();
  Close();
  SpliceResult r{out.n, in, base::ok()};
  if (first) r.status = base::fail(*first);
  return r;
}

}  // namespace zenmar::bridge
