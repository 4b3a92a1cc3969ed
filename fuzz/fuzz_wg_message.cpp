// WireGuard datagrams: the message decoders (decode then encode gives the
// same bytes) and a device core with a live session receiving the input.
// Nothing may crash, and an input that is not a valid message of the peer
// must leave the session able to carry the next genuine packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "wg/device.h"
#include "wg/message.h"

namespace {

using namespace zenmar;

// Two device cores on one fake clock, each holding the other's public key as its only peer, with
// endpoints "a" and "b" and each other's single /32 address as allowed IP, so `b` accepts from `a`
// only packets whose source is 10.0.0.1.
struct World {
  base::FakeClock clock;
  key::Private pa = key::Private::New(), pb = key::Private::New();
  wg::Device a{clock}, b{clock};
  World() {
    a.set_private_key(pa);
    b.set_private_key(pb);
    a.add_peer(pb.Public());
    b.add_peer(pa.Public());
    a.set_endpoint(pb.Public(), "b");
    b.set_endpoint(pa.Public(), "a");
    a.add_allowed_ip(pb.Public(), *netip::Prefix::parse("10.0.0.2/32"));
    b.add_allowed_ip(pa.Public(), *netip::Prefix::parse("10.0.0.1/32"));
    std::vector<uint8_t> out(2048);
    // `a` has no session yet when this is sent; the four rounds below carry each side's outgoing
    // datagrams to the other so the exchange can complete and leave a live session for every later
    // input.
    a.send(packet(), out);
    for (int i = 0; i < 4; ++i) {
      for (auto& o : a.take_outgoing()) b.receive(o.data, wg::Source{"a", {}});
      for (auto& o : b.take_outgoing()) a.receive(o.data, wg::Source{"b", {}});
    }
  }
  static std::vector<uint8_t> packet() {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x45;
    p[3] = 40;
    uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    return p;
  }
};

// Re-encodes a decoded message into exactly N bytes and traps unless the input had that length and
// the same bytes.
template <std::size_t N, class M>
void round_trip(const uint8_t* data, size_t size, const M& m) {
  std::array<uint8_t, N> out;
  zenmar::wg::encode(m, out);
  if (size != N || std::memcmp(out.data(), data, N) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, so each input meets the session as earlier inputs left it.
  static World* w = new World();
  std::span<const uint8_t> in(data, size);
  if (auto m = wg::decode_initiation(in)) round_trip<wg::kInitiationSize>(data, size, *m);
  if (auto m = wg::decode_response(in)) round_trip<wg::kResponseSize>(data, size, *m);
  if (auto m = wg::decode_cookie_reply(in)) round_trip<wg::kCookieReplySize>(data, size, *m);
  // The receiver index sits in bytes 4..7, little-endian.
  if (auto h = wg::decode_transport_header(in)) {
    if (h->receiver != (uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24))
      __builtin_trap();
  }

  std::vector<uint8_t> copy(data, data + size);
  // The input's last byte chooses whether this one receive runs under load; it is reset below so
  // the genuine packet is not affected.
  w->b.set_under_load(size > 0 && (data[size - 1] & 1));
  auto r = w->b.receive(copy, wg::Source{"a", {}});
  // A delivered packet must point into `copy` and not past its end.
  if (r.kind == wg::ReceiveResult::Kind::Packet &&
      (r.packet.data() < copy.data() || r.packet.data() + r.packet.size() > copy.data() + copy.size()))
    __builtin_trap();
  w->b.take_outgoing();
  w->b.set_under_load(false);

  // The genuine session still works.
  std::vector<uint8_t> out(2048);
  // If `a` produces a datagram here, `b` must still turn it into a packet, whatever the input did
  // to `b`.
  auto s = w->a.send(World::packet(), out);
  if (s.kind == wg::SendResult::Kind::Datagram) {
    auto back = w->b.receive(std::span<uint8_t>(out.data(), s.size), wg::Source{"a", {}});
    if (back.kind != wg::ReceiveResult::Kind::Packet) __builtin_trap();
  }
  // Drained so queued datagrams do not pile up across inputs.
  w->a.take_outgoing();
  return 0;
}
