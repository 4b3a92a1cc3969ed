// In-memory pipe: two Conn ends over one shared state. A writer publishes
// its bytes in place and waits until the reader has copied all of them, so
// nothing is buffered and a write completes only when read.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/conn.h"

namespace zenmar::base {

namespace {

using time_point = Conn::time_point;

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // flow[i]: bytes written at end i, read at end 1 - i.
  struct Flow {
    const uint8_t* data = nullptr;
    std::size_t left = 0;
    bool writer_busy = false;  // serializes writes in this direction
    bool write_closed = false;
  } flow[2];
  bool closed[2] = {false, false};
  time_point read_deadline[2] = {}, write_deadline[2] = {};
};

bool passed(time_point deadline) { return deadline != Conn::kNoDeadline && Context::Clock::now() >= deadline; }

// Waits on the state's condition until woken or the deadline (if any).
void wait(std::unique_lock<std::mutex>& lock, PipeState& s, time_point deadline) {
  if (deadline == Conn::kNoDeadline)
    s.cv.wait(lock);
  else
    s.cv.wait_until(lock, deadline);
}

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> state, int end) : s_(std::move(state)), me_(end), peer_(1 - end) {}
  ~PipeConn() override { (void)close(); }

  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    auto wakeup = wake_on(ctx);  // destroyed after the lock is released
    std::unique_lock lock(s_->mu);
    auto& in = s_->flow[peer_];
    for (;;) {
      if (s_->closed[me_]) return fail(ErrNetClosed());
      if (in.left > 0) {
        std::size_t n = std::min(buf.size(), in.left);
        std::memcpy(buf.data(), in.data, n);
        in.data += n;
        in.left -= n;
        if (in.left == 0) s_->cv.notify_all();  // the writer is done
        return n;
      }
      if (in.write_closed || s_->closed[peer_]) return fail(ErrEOF());
      if (ctx.done()) return fail(ctx.err());
      if (passed(s_->read_deadline[me_])) return fail(ErrTimeout());
      wait(lock, *s_, s_->read_deadline[me_]);
    }
  }

  Status write(const Context& ctx, std::span<const uint8_t> data) override {
    auto wakeup = wake_on(ctx);
    std::unique_lock lock(s_->mu);
    auto& out = s_->flow[me_];
    auto stop = [&]() -> std::optional<Error> {
      if (s_->closed[me_] || out.write_closed) return ErrNetClosed();
      if (s_->closed[peer_]) return Error::from_errno(EPIPE, "write");
      if (ctx.done()) return ctx.err();
      if (passed(s_->write_deadline[me_])) return ErrTimeout();
      return std::nullopt;
    };
    while (out.writer_busy) {
      if (auto err = stop()) return fail(*err);
      wait(lock, *s_, s_->write_deadline[me_]);
    }
    if (auto err = stop()) return fail(*err);
    if (data.empty()) return ok();
    out.writer_busy = true;
    out.data = data.data();
    out.left = data.size();
    s_->cv.notify_all();
    for (;;) {
      if (out.left == 0) break;
      if (auto err = stop()) {
        // Withdraw what was not read: the span dies with this call.
        out.data = nullptr;
        out.left = 0;
        out.writer_busy = false;
        s_->cv.notify_all();
        return fail(*err);
      }
      wait(lock, *s_, s_->write_deadline[me_]);
    }
    out.data = nullptr;
    out.writer_busy = false;
    s_->cv.notify_all();
    return ok();
  }

  Status close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed[me_]) return ok();
      s_->closed[me_] = true;
    }
    s_->cv.notify_all();
    return ok();
  }

  Status close_write() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed[me_]) return fail(ErrNetClosed());
      s_->flow[me_].write_closed = true;
    }
    s_->cv.notify_all();
    return ok();
  }

  void set_read_deadline(time_point t) override {
    {
      std::lock_guard lock(s_->mu);
      s_->read_deadline[me_] = t;
    }
    s_->cv.notify_all();
  }
  void set_write_deadline(time_point t) override {
    {
      std::lock_guard lock(s_->mu);
      s_->write_deadline[me_] = t;
    }
    s_->cv.notify_all();
  }

  std::string local_address() const override { return "pipe"; }
  std::string remote_address() const override { return "pipe"; }

 private:
  Context::Registration wake_on(const Context& ctx) {
    return ctx.on_done([s = s_.get()] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
  }

  std::shared_ptr<PipeState> s_;
  const int me_, peer_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> pipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeConn>(state, 0), std::make_unique<PipeConn>(state, 1)};
}

}  // namespace zenmar::base
