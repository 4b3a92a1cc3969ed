/*
 * Wraps a Conn so that reads first drain a held byte vector and then go to the inner stream; every
 * other call passes straight through. A mutex guards the prefix and its read position and is
 * released before the inner read, so a blocking read holds no lock.
 */
#include "base/prefix_conn.h"

#include <algorithm>
#include <mutex>

namespace zenmar::base {

namespace {

class PrefixConn final : public Conn {
 public:
  PrefixConn(std::unique_ptr<Conn> inner, std::vector<uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      // An empty buffer skips the prefix and goes to the inner read, so a zero-length read never
      // consumes prefix bytes.
      if (pos_ < prefix_.size() && !buf.empty()) {
        std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::copy_n(prefix_.begin() + static_cast<long>(pos_), n, buf.begin());
        pos_ += n;
        // Once drained, the vector's memory is released and the position reset, so later reads
        // find no prefix and go to the inner stream.
        if (pos_ == prefix_.size()) {
          prefix_.clear();
          prefix_.shrink_to_fit();
          pos_ = 0;
        }
        return n;
      }
    }
    return inner_->read(ctx, buf);
  }
  Status write(const Context& ctx, std::span<const uint8_t> data) override { return inner_->write(ctx, data); }
  Status close() override { return inner_->close(); }
  Status close_write() override { return inner_->close_write(); }
  void set_read_deadline(time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(time_point t) override { inner_->set_write_deadline(t); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  int native_handle() const override { return inner_->native_handle(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::mutex mu_;
  std::vector<uint8_t> prefix_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Conn> WithPrefix(std::unique_ptr<Conn> inner, std::vector<uint8_t> prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixConn>(std::move(inner), std::move(prefix));
}

}  // namespace zenmar::base
