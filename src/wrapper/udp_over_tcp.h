// UDP over a byte stream: a UDP socket seen as a stream of frames.
//
// Every datagram the socket receives becomes one frame (proto::Header with
// identifier 0, then the datagram) readable from this stream; every frame
// written to this stream is sent as one datagram. Frame boundaries keep
// datagram boundaries, and datagrams of up to 65535 bytes fit.
//
// Two pumps run on tasks of their own from construction until Close():
//   socket -> stream: receive into a 65536-byte buffer, remember the source,
//                     write header and datagram into the read pipe;
//   stream -> socket: read one frame from the write pipe and send it to the
//                     last source, or on the connected socket when the
//                     kernel refuses that (EISCONN) or no source is known.
// The pipes are synchronous (base::pipe): a read() waits for the socket
// pump and a write() returns once the stream pump took the bytes.
//
// A receive or send failure, or a broken frame, closes the adapter; a clean
// end of the written stream at a frame boundary (close_write()) only ends
// the sending direction, so answers still arrive.
//
// Thread safety: that of base::Conn. The destructor closes and joins both
// pumps.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/conn.h"
#include "base/task.h"
#include "wrapper/udp_socket.h"

namespace zenmar::wrapper {

class UdpOverTcpConn final : public base::Conn {
 public:
  explicit UdpOverTcpConn(std::unique_ptr<UdpSocket> socket);
  ~UdpOverTcpConn() override;

  using base::Conn::read;
  using base::Conn::write;
  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override;
  Status write(const Context& ctx, std::span<const uint8_t> data) override;
  // Closes both ends of both pipes and the socket; all their errors joined.
  Status close() override;
  // Ends the stream -> socket direction once the frame in progress is done.
  Status close_write() override;

  // Deadlines bound the stream side's read() and write().
  void set_read_deadline(time_point t) override;
  void set_write_deadline(time_point t) override;

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  int native_handle() const override { return socket_->native_handle(); }
  UdpSocket& socket() { return *socket_; }

  // The source of the last datagram received; empty before the first one.
  SockAddr LastSource() const;

 private:
  void socket_to_stream();
  void stream_to_socket();

  std::unique_ptr<UdpSocket> socket_;
  const std::string local_, remote_;
  // readPipe: socket pump writes at read_in_, the caller reads read_out_.
  std::unique_ptr<base::Conn> read_out_, read_in_;
  // writePipe: the caller writes write_in_, the stream pump reads write_out_.
  std::unique_ptr<base::Conn> write_out_, write_in_;
  mutable std::mutex addr_mu_;
  SockAddr addr_;
  std::once_flag close_once_;
  std::optional<Status> close_result_;
  Context life_ = Context::background();
  base::Task socket_pump_, stream_pump_;
};

// Wraps a socket (connected, as the executor dials it) into the adapter.
std::unique_ptr<base::Conn> UdpOverTcp(std::unique_ptr<UdpSocket> socket);

}  // namespace zenmar::wrapper
