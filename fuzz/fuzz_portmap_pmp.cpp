// NAT-PMP answers on arbitrary bytes: the parser's length and opcode rules,
// and a whole mapping attempt whose gateway answers with the input cut into
// datagrams (first byte of each piece: its length), so every branch of the
// answer dispatch (NAT-PMP, PCP, unknown versions, empty datagrams) meets
// garbage of every length.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/errc.h"
#include "portmapper/portmapper.h"

using namespace zenmar;
using namespace zenmar::portmapper;

namespace {

class ScriptSocket final : public PacketSocket {
 public:
  ScriptSocket(std::deque<std::vector<uint8_t>>* answers, netip::AddrPort gw) : answers_(answers), gw_(gw) {}
  Status send_to(std::span<const uint8_t>, const netip::AddrPort&) override { return base::ok(); }
  Result<std::pair<std::size_t, netip::AddrPort>> recv_from(std::span<uint8_t> buf) override {
    if (answers_->empty()) return base::fail(base::ErrTimeout());
    auto a = std::move(answers_->front());
    answers_->pop_front();
    std::size_t n = a.size() < buf.size() ? a.size() : buf.size();
    std::copy_n(a.begin(), n, buf.begin());
    return std::pair<std::size_t, netip::AddrPort>(n, gw_);
  }
  void set_read_deadline(time_point) override {}
  void close() override {}

 private:
  std::deque<std::vector<uint8_t>>* answers_;
  netip::AddrPort gw_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto res = parse_pmp_response(in);
  if (res) {
    if (size < 12 || in[0] != 0) __builtin_trap();
    if (res->OpCode == 128 && size != 12) __builtin_trap();
    if (res->OpCode == 129 && size != 16) __builtin_trap();
  }

  std::deque<std::vector<uint8_t>> answers;
  for (std::size_t i = 0; i < size;) {
    std::size_t n = data[i++];
    if (n > size - i) n = size - i;
    answers.emplace_back(data + i, data + i + n);
    i += n;
  }
  static base::FakeClock clock;
  const netip::Addr gw = netip::Addr::v4(192, 168, 1, 1);
  ClientOptions o;
  o.clock = &clock;
  o.logf = logger::Logf();
  o.listen = [&](const Context&, std::string_view, std::string_view) -> Result<std::unique_ptr<PacketSocket>> {
    return std::unique_ptr<PacketSocket>(std::make_unique<ScriptSocket>(&answers, netip::AddrPort(gw, kPmpPort)));
  };
  Client c([gw] { return interfaces::HomeRouter{gw, netip::Addr::v4(192, 168, 1, 2), true}; }, nullptr, o);
  c.SetLocalPort(41641);
  auto m = c.createOrGetMapping(Context::background());
  if (m && !m->is_valid()) __builtin_trap();  // a mapping always has an address
  if (!m && !IsNoMappingError(m.error())) __builtin_trap();  // garbage never fails otherwise
  return 0;
}
