// The command layer over a bridge connection.
//
// Request payload: command name, ":", data (any bytes; the name has no ":").
// Reply payload:   kind ("r" success, "e" failure), "$", name, ":", then the
//                  result bytes or the error text ("close" when the error
//                  is or wraps base::ErrNetClosed()).
//
// CmdHandler turns a command function into a receive handler that runs each
// command on a task of the connection and answers requests; Command wraps a
// connection and adds the text request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/conn.h"

namespace zenmar::bridge {

// "decode cmd fail"
const Error& ErrDecodeCmd();

// (context, connection, command name, data) -> result bytes.
using HandlerCmd = std::function<Result<Bytes>(const Context&, Conn&, std::string_view, std::span<const uint8_t>)>;

Result<Bytes> EncodeCmd(std::string_view name, std::span<const uint8_t> data);
struct Cmd {
  std::string_view name;
  std::span<const uint8_t> data;
};
// Splits at the first ":"; the parts view `payload`.
Result<Cmd> DecodeCmd(std::span<const uint8_t> payload);
// kind byte, "$", name.
std::string replyCmd(std::string_view name, char kind);
std::string formatErr(const Error& err);
// The outcome of command `name` from its reply payload: the result bytes
// for "r$name:...", the error text for "e$name:...", otherwise an error.
Result<Bytes> ParseReply(std::string_view name, std::span<const uint8_t> reply);

// `name` identifies the handler in the "exec cmd fail" log line.
HandlerReceive CmdHandler(HandlerCmd handler, std::string name = "cmd");

class Command final : public Conn {
 public:
  explicit Command(std::shared_ptr<ConnImpl> conn) : conn_(std::move(conn)) {}

  // Sends "name:data" as a request and parses the reply.
  Result<Bytes> request(const Context& ctx, std::string_view name, std::span<const uint8_t> data, uint32_t type);

  const std::shared_ptr<ConnImpl>& Impl() const { return conn_; }

  Status Close() override { return conn_->Close(); }
  void HandleClosed(HandlerClose h) override { conn_->HandleClosed(std::move(h)); }
  void HandleReceive(HandlerReceive h) override { conn_->HandleReceive(std::move(h)); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  void RWMiddleWare(std::vector<MiddleWare> m) override { conn_->RWMiddleWare(std::move(m)); }
  Result<std::size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<Bytes> Request(const Context& ctx, std::span<const uint8_t> payload) override {
    return conn_->Request(ctx, payload);
  }
  proto::Counted Send(proto::Buffers buffers) override { return conn_->Send(buffers); }
  Status SetDeadline(time_point t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(time_point t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(time_point t) override { return conn_->SetWriteDeadline(t); }
  SpliceResult Splice(const Context& ctx, base::Conn& other) override { return conn_->Splice(ctx, other); }
  uint32_t Type() const override { return conn_->Type(); }
  Status Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  void Go(std::function<void()> fn) override { conn_->Go(std::move(fn)); }

 private:
  std::shared_ptr<ConnImpl> conn_;
};

}  // namespace zenmar::bridge
