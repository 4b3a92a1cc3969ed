/*
 * Frames commands as "name:data" and replies as "<kind>$name:data", where kind is 'r' for a result
 * and 'e' for an error text. CmdHandler turns a command handler into a receive handler that runs
 * the command in a task on the connection and sends back the framed reply. Command::request sends
 * a framed command and unpacks the reply with ParseReply.
 */
#include "bridge/command.h"

#include <algorithm>

#include "base/errc.h"
#include "base/format.h"
#include "bridge/log.h"

namespace zenmar::bridge {

// Every call returns the same object, so callers can match this error by identity with is().
const Error& ErrDecodeCmd() {
  static const Error* err = new Error("decode cmd fail");
  return *err;
}

Result<Bytes> EncodeCmd(std::string_view name, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(name.size() + 1 + data.size());
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(':');
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Splits at the first colon, so "r$ping:ok" gives name "r$ping" and data "ok". Both parts point
// into payload, which must outlive the Cmd.
Result<Cmd> DecodeCmd(std::span<const uint8_t> payload) {
  auto colon = std::find(payload.begin(), payload.end(), uint8_t{':'});
  if (colon == payload.end()) return base::fail(ErrDecodeCmd());
  auto at = static_cast<std::size_t>(colon - payload.begin());
  return Cmd{std::string_view(reinterpret_cast<const char*>(payload.data()), at), payload.subspan(at + 1)};
}

// Kind 'r' and name "ping" give "r$ping".
std::string replyCmd(std::string_view name, char kind) {
  std::string out;
  out.reserve(2 + name.size());
  out.push_back(kind);
  out.push_back('$');
  out.append(name);
  return out;
}

std::string formatErr(const Error& err) { return is(err, base::ErrNetClosed()) ? "close" : err.text(); }

// The handler is shared by every copy of the returned callback and by the tasks it starts.
HandlerReceive CmdHandler(HandlerCmd handler, std::string name) {
  auto h = std::make_shared<const HandlerCmd>(std::move(handler));
  return [h, name = std::move(name)](const Context& ctx, Conn& conn, proto::Reader& payload,
                                     const Reply* reply) -> Status {
    Bytes data(payload.Remaining());
    if (auto st = proto::ReadFull(payload, data); !st) {
      ErrorLog()("cmd read data fail: %v", st.error());
      return st;
    }
    // A malformed command fails here, before any task is started.
    if (!DecodeCmd(data)) {
      ErrorLog()("decode cmd fail: %v", ErrDecodeCmd());
      return base::fail(ErrDecodeCmd());
    }
    std::optional<Reply> answer;
    // The reply is copied because the pointer is only known to be valid during this call.
    if (reply) answer = *reply;
    conn.Go([h, &conn, ctx, name, data = std::move(data), answer = std::move(answer)] {
      // Decoded again because the name and data must point into the data copy this task owns.
      auto cmd = DecodeCmd(data);
      auto result = (*h)(ctx, conn, cmd->name, cmd->data);
      std::string head;
      Bytes out;
      if (result) {
        head = replyCmd(cmd->name, 'r') + ":";
        out.assign(head.begin(), head.end());
        out.insert(out.end(), result->begin(), result->end());
      } else {
        ErrorLog()("exec cmd fail: %s: %v", name, result.error());
        head = replyCmd(cmd->name, 'e') + ":" + formatErr(result.error());
        out.assign(head.begin(), head.end());
      }
      if (answer) (void)(*answer)(out);
    });
    return base::ok();
  };
}

Result<Bytes> ParseReply(std::string_view name, std::span<const uint8_t> reply) {
  auto cmd = DecodeCmd(reply);
  if (!cmd) {
    ErrorLog()("decode cmd fail: %v", cmd.error());
    return base::fail(cmd.error());
  }
  std::string_view whole = cmd->name;
  char kind = 0;
  std::string_view effective;
  // "e$ping" gives kind 'e' and name "ping". A name without '$' keeps kind 0 and falls to the
  // default case below.
  if (whole.size() >= 2 && whole[1] == '$') {
    kind = whole[0];
    effective = whole.substr(2);
  } else if (whole.size() > 1) {
    effective = whole;
  }
  if (effective != name) {
    ErrorLog()("parse cmd fail: %s", whole);
    return base::fail(errorf("reply error: %s", whole));
  }
  switch (kind) {
    case 'r':
      return Bytes(cmd->data.begin(), cmd->data.end());
    case 'e':
      return base::fail(Error(std::string(cmd->data.begin(), cmd->data.end())));
    default:
      ErrorLog()("no valid reply: %s", whole);
      return base::fail(errorf("no valid reply: %s", whole));
  }
}

Result<Bytes> Command::request(const Context& ctx, std::string_view name, std::span<const uint8_t> data,
                               uint32_t type) {
  // EncodeCmd cannot fail, so the result is used without a check.
  auto payload = EncodeCmd(name, data);
  auto rep = conn_->request(ctx, *payload, type);
  if (!rep) {
    ErrorLog()("request fail: %v", rep.error());
    return rep;
  }
  return ParseReply(name, *rep);
}

}  // namespace zenmar::bridge
