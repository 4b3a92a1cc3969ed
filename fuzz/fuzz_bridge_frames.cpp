// Fuzzes the bridge connection's frame handling: the input is the byte
// stream a node sends (frames of every kind, type bits, replies to unknown
// requests, commands with and without ":"), read by the connection's own
// frame loop (Serve) on this thread from a memory stream, with the
// agent's command handler running each command inline. Commands "fail",
// "closed", "close" and "send" make the handler fail, fail with the
// closed-connection error, close the connection under the loop and send a
// plain message of its own.
//
// Checks: the loop ends (with success only after a switch to the raw
// type or a close by a command), the type only rises, every request that reached the command
// handler is answered exactly once with a well-formed "r$"/"e$" reply
// while the stream is open, and the close handler runs exactly once.
//
// Not reached here: a reply meeting a requester that waits on another
// thread (the hand-off in the request table); the bridge unit tests cover
// it under ThreadSanitizer, and the reply bytes' parsing is fuzzed
// directly by fuzz_bridge_cmd.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "bridge/command.h"
#include "bridge/log.h"
#include "mem_conn.h"

using namespace zenmar;

namespace {

struct Frame {
  uint32_t id = 0;
  std::span<const uint8_t> payload;
};

// Splits what the connection wrote into frames; aborts on a torn one (the
// connection writes whole frames only).
template <class Fn>
void EachFrame(std::span<const uint8_t> out, Fn&& fn) {
  while (!out.empty()) {
    if (out.size() < proto::kHeaderSize) std::abort();
    const uint32_t id = uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
    const std::size_t len = std::size_t(out[4]) << 8 | out[5];
    const std::size_t check = std::size_t(out[6]) << 8 | out[7];
    if ((len ^ 0xFFFF) != check || out.size() < proto::kHeaderSize + len) std::abort();
    fn(Frame{id, out.subspan(proto::kHeaderSize, len)});
    out = out.subspan(proto::kHeaderSize + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logs::Discard());
    proto::SetInfoLog(logger::Logf());
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);

  // Odd-sized inputs arrive a few bytes per read, so frames straddle the
  // reader's refills.
  auto owned = std::make_unique<fuzzing::MemConn>(in, size % 2 ? 5 : 4096);
  fuzzing::MemConn& stream = *owned;

  int closes = 0;
  int requests = 0;    // requests the command handler accepted
  bool stream_closed_by_cmd = false;
  auto commands = bridge::CmdHandler([&](const Context&, bridge::Conn& c, std::string_view name,
                                         std::span<const uint8_t> d) -> Result<bridge::Bytes> {
    if (name == "fail") return base::fail(Error("fail"));
    if (name == "closed") return base::fail(errorf("cmd: %w", base::ErrNetClosed()));
    if (name == "close") {
      stream_closed_by_cmd = true;
      (void)c.Close();
    }
    if (name == "send") {
      const std::span<const uint8_t> one[] = {d};
      (void)c.Send(one);
    }
    return bridge::Bytes(d.begin(), d.end());
  });
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(owned),
      [&](const Context& ctx, bridge::Conn& c, proto::Reader& payload, const bridge::Reply* reply) -> Status {
        auto st = commands(ctx, c, payload, reply);
        if (st && reply) ++requests;
        return st;
      },
      [&](bridge::Conn&) { ++closes; });
  conn->RunTasksInline();

  uint32_t seen_type = bridge::kTypeFramed;
  stream.before_read = [&] {
    const uint32_t t = conn->Type();
    if (t < seen_type) std::abort();
    seen_type = t;
  };
  auto st = conn->Serve(Context::background());
  const uint32_t end_type = conn->Type();
  if (end_type < seen_type) std::abort();
  // Success: switched to raw, or a command closed the connection under the
  // loop; a failure always leaves it closed (type 2, or the unknown type 3
  // the node asked for, since the type never falls).
  if (st ? !(end_type == bridge::kTypeRaw || (end_type >= bridge::kTypeClosed && stream_closed_by_cmd))
         : end_type < bridge::kTypeClosed)
    std::abort();
  if (closes != (end_type >= bridge::kTypeClosed ? 1 : 0)) std::abort();

  int replies = 0;
  EachFrame(stream.written, [&](const Frame& f) {
    const bool reply = (f.id & bridge::kReplyFlag) && (f.id & bridge::kRequestFlag);
    if (!reply) {  // a "send" command's plain message, numbered by this side
      if ((f.id & 0xFF000000) != bridge::kTopByte || (f.id & (bridge::kReplyFlag | bridge::kRequestFlag))) std::abort();
      return;
    }
    // A reply carries its request's identifier, top byte included.
    ++replies;
    if (f.payload.size() < 3 || (f.payload[0] != 'r' && f.payload[0] != 'e') || f.payload[1] != '$') std::abort();
    auto cmd = bridge::DecodeCmd(f.payload);
    if (!cmd) std::abort();
    // A reply repeats its command's name, so the requester can parse it.
    const std::string_view name = cmd->name.substr(2);
    auto parsed = bridge::ParseReply(name, f.payload);
    if (f.payload[0] == 'r' ? !parsed : parsed.has_value()) std::abort();
  });
  if (!stream_closed_by_cmd && replies != requests) std::abort();
  if (replies > requests) std::abort();

  (void)conn->Close();
  if (closes != 1) std::abort();
  return 0;
}
