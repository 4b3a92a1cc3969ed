/*
 * Joins a UDP socket to two in-process pipes so that it reads and writes as a framed byte stream.
 * The constructor builds both pipes, then starts one pump per direction. Every pump failure, and
 * close() itself, funnel into one once-only close that cancels the shared life_ context and closes
 * all four pipe ends and the socket. The pumps share only the last source address, guarded by
 * addr_mu_.
 */
#include "wrapper/udp_over_tcp.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errc.h"
#include "proto/frame.h"
#include "proto/stream.h"

namespace zenmar::wrapper {

namespace {

// Largest datagram the socket pump takes in one receive (bytes). One more
// than a frame can carry, so an oversized datagram shows up as a header
// error instead of being cut silently.
constexpr std::size_t kReceiveBuffer = 65536;

}  // namespace

UdpOverTcpConn::UdpOverTcpConn(std::unique_ptr<UdpSocket> socket)
    : socket_(std::move(socket)), local_(socket_->LocalAddr()), remote_(socket_->RemoteAddr()) {
  // Both pipes must exist before the pumps start, since each pump uses a pipe end on its first
  // step.
  std::tie(read_out_, read_in_) = base::pipe();
  std::tie(write_in_, write_out_) = base::pipe();
  socket_pump_ = base::go([this] { socket_to_stream(); });
  stream_pump_ = base::go([this] { stream_to_socket(); });
}

UdpOverTcpConn::~UdpOverTcpConn() {
  (void)close();
  // close() comes first: it cancels life_ and closes the pipes, which unblocks the pumps so these
  // joins can return.
  socket_pump_.join();
  stream_pump_.join();
}

Result<std::size_t> UdpOverTcpConn::read(const Context& ctx, std::span<uint8_t> buf) {
  return read_out_->read(ctx, buf);
}

Status UdpOverTcpConn::write(const Context& ctx, std::span<const uint8_t> data) { return write_in_->write(ctx, data); }

Status UdpOverTcpConn::close() {
  std::call_once(close_once_, [this] {
    // Every pump call takes life_, so cancelling it ends their waits with ErrNetClosed.
    life_.cancel(base::ErrNetClosed());
    std::vector<Error> errs;
    for (auto* end : {read_out_.get(), read_in_.get(), write_in_.get(), write_out_.get()}) {
      if (auto st = end->close(); !st) errs.push_back(st.error());
    }
    if (auto st = socket_->Close(); !st) errs.push_back(st.error());
    // The result is kept, so a second close() returns the same status without closing anything
    // again.
    close_result_ = errs.empty() ? base::ok() : Status(base::fail(base::join(std::move(errs))));
  });
  return *close_result_;
}

Status UdpOverTcpConn::close_write() { return write_in_->close_write(); }

void UdpOverTcpConn::set_read_deadline(time_point t) { read_out_->set_read_deadline(t); }
void UdpOverTcpConn::set_write_deadline(time_point t) { write_in_->set_write_deadline(t); }

SockAddr UdpOverTcpConn::LastSource() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

void UdpOverTcpConn::socket_to_stream() {
  // The header goes in front of the datagram in the same buffer, so each
  // datagram crosses the pipe in one write.
  std::vector<uint8_t> buf(proto::kHeaderSize + kReceiveBuffer);
  const std::span<uint8_t> body(buf.data() + proto::kHeaderSize, kReceiveBuffer);
  for (;;) {
    SockAddr from;
    auto n = socket_->ReadFrom(life_, body, &from);
    if (!n) break;
    {
      std::lock_guard lock(addr_mu_);
      addr_ = from;
    }
    // Header(0, *n) refuses a 65536-byte receive, one past a frame's limit; the pump then stops
    // and closes the adapter.
    auto header = proto::Header(0, *n);
    if (!header) break;
    std::memcpy(buf.data(), header->data(), header->size());
    // Header and datagram are handed over in one write, e.g. a 1200-byte datagram as kHeaderSize +
    // 1200 bytes.
    if (!read_in_->write(life_, std::span<const uint8_t>(buf.data(), proto::kHeaderSize + *n))) break;
  }
  (void)close();
}

void UdpOverTcpConn::stream_to_socket() {
  std::vector<uint8_t> buf(proto::kMaxPayload);
  proto::ConnStream in(*write_out_);
  for (;;) {
    auto st = proto::Unpack(in, [&](uint32_t, proto::Reader& payload) -> Status {
      const auto datagram = std::span<uint8_t>(buf.data(), payload.Remaining());
      // A zero-length frame skips the error check and leaves as an empty datagram.
      if (auto full = proto::ReadFull(payload, datagram); !full && !datagram.empty()) return full;
      const SockAddr to = LastSource();
      if (!to.empty()) {
        auto sent = socket_->WriteTo(life_, datagram, to);
        // A connected socket refuses WriteTo with already_connected. Only then, or when no source
        // is known yet, does the frame go out through Write.
        if (sent || !is(sent.error(), std::errc::already_connected)) return sent;
      }
      return socket_->Write(life_, datagram);
    });
    if (st) continue;
    // A clean end between frames is close_write(): answers may still come.
    if (is(st.error(), base::ErrEOF()) && st.error().wrapped().empty()) return;
    // Any other failure, including EOF partway through a frame, closes the whole adapter.
    break;
  }
  (void)close();
}

std::unique_ptr<base::Conn> UdpOverTcp(std::unique_ptr<UdpSocket> socket) {
  return std::make_unique<UdpOverTcpConn>(std::move(socket));
}

}  // namespace zenmar::wrapper
