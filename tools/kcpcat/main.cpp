// zenmar-kcpcat: netcat over KCP over UDP, with exactly the multi link's
// session settings, to try the KCP sessions on a real link.
//
//   zenmar-kcpcat -l PORT > file          receive one stream, exit when it ends
//   zenmar-kcpcat [-fec D,P [-drop N]] HOST PORT < file
//                                         send stdin, then close
//
// -l binds 0.0.0.0 (-6: [::]); port 0 lets the system choose. The receiver
// reports "listening on ADDR" on stderr once bound. -fec makes the sender
// send its datagrams as FEC packets in groups of D data and P parity
// packets, and -drop N leaves out every Nth data packet, so the receiver's
// decoder has to rebuild it (test aids).
//
// KCP has no end-of-stream of its own, so the stream is framed: chunks of
// [u32 big-endian length][bytes], ended by a zero length. The receiver
// answers the end with one byte, after which the sender knows that all of
// its data arrived and closes; the receiver lingers until that byte is
// acknowledged (at most kLinger) so the sender is not left waiting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fec_send_conn.h"
#include "kcp/sess.h"
#include "kcp/udp_conn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zenmar::kcp::Listener;
using zenmar::kcp::UDPSession;

constexpr std::size_t kChunk = 32 * 1024;      // bytes read from stdin per frame
constexpr auto kAckWait = 120s;                // sender: for the receiver's end answer
constexpr auto kAcceptWait = 120s;             // receiver: for the sender to show up
constexpr auto kIdle = 60s;                    // receiver: silence that ends a transfer
constexpr auto kLinger = 3s;                   // receiver: for its answer to be acknowledged
constexpr uint8_t kEndAnswer = 'K';
// Sender: segments that may wait in the session (queued or in flight)
// before stdin is read again. The multi link's 32768-segment window lets a
// fast reader park a whole file in the send queue (and, with congestion
// control off, burst it at the receiver); 2048 segments of 1326 bytes are
// 2.7 MB, enough for ~50 MB/s at 50 ms of round trip, and keep the RSS of
// both ends near 10 MiB whatever the file size (the receiver buffers at most
// what is in flight).
constexpr int kMaxWaitSnd = 2048;
constexpr auto kWaitSndPoll = 1ms;  // a tenth of the session's flush interval

// The multi link's settings for every session.
void configure(UDPSession& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(true);
  s.SetNoDelay(0, 10, 0, 1);
  s.SetMtu(1350);
  s.SetWindowSize(32768, 32768);
  s.SetACKNoDelay(false);
}

int usage() {
  std::fputs(
      "usage: zenmar-kcpcat [-6] -l PORT > file\n"
      "       zenmar-kcpcat [-fec D,P [-drop N]] HOST PORT < file\n",
      stderr);
  return 2;
}

void die_msg(const std::string& what) { std::fprintf(stderr, "zenmar-kcpcat: %s\n", what.c_str()); }

bool parse_port(const char* s, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly buf.size() bytes from the session.
zenmar::Status read_full(UDPSession& s, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) return zenmar::base::fail(n.error());
    got += *n;
  }
  return zenmar::base::ok();
}

int receive(uint16_t port, bool v6) {
  auto conn = zenmar::kcp::UdpDatagramConn::Listen(v6 ? "::" : "0.0.0.0", port);
  if (!conn) {
    die_msg(zenmar::base::sprintf("listen: %v", conn.error()));
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*conn)->LocalAddr()->String().c_str());
  auto l = Listener::ServeOwnedConn(10, 0, *conn);
  l->SetDeadline(Clock::now() + kAcceptWait);
  auto accepted = l->AcceptKCP();
  if (!accepted) {
    die_msg(zenmar::base::sprintf("accept: %v", accepted.error()));
    return 1;
  }
  auto s = *accepted;
  configure(*s);

  int rc = 0;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    uint8_t hdr[4];
    s->SetReadDeadline(Clock::now() + kIdle);
    if (auto st = read_full(*s, hdr); !st) {
      die_msg(zenmar::base::sprintf("read: %v", st.error()));
      rc = 1;
      break;
    }
    const uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    if (len == 0) {
      const uint8_t answer[1] = {kEndAnswer};
      (void)s->Write(answer);
      const auto until = Clock::now() + kLinger;
      while (s->WaitSnd() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
      break;
    }
    if (len > buf.size()) buf.resize(len);
    if (auto st = read_full(*s, std::span<uint8_t>(buf.data(), len)); !st) {
      die_msg(zenmar::base::sprintf("read: %v", st.error()));
      rc = 1;
      break;
    }
    if (!write_all(STDOUT_FILENO, buf.data(), len)) {
      die_msg("write to stdout failed");
      rc = 1;
      break;
    }
  }
  (void)s->Close();
  (void)l->Close();
  return rc;
}

int send(const std::string& host, uint16_t port, int fec_data, int fec_parity, int drop_every) {
  auto remote = zenmar::kcp::ResolveUDPAddr(host, port);
  if (!remote) {
    die_msg(zenmar::base::sprintf("%v", remote.error()));
    return 1;
  }
  auto udp = zenmar::kcp::UdpDatagramConn::Listen((*remote)->family() == AF_INET6 ? "::" : "0.0.0.0", 0);
  if (!udp) {
    die_msg(zenmar::base::sprintf("listen: %v", udp.error()));
    return 1;
  }
  std::shared_ptr<zenmar::kcp::DatagramConn> conn = *udp;
  std::shared_ptr<zenmar::kcpcat::FecSendConn> fec;
  if (fec_data > 0) {
    auto f = zenmar::kcpcat::FecSendConn::create(conn, fec_data, fec_parity, drop_every);
    if (!f) {
      die_msg(zenmar::base::sprintf("%v", f.error()));
      return 1;
    }
    fec = *f;
    conn = fec;
  }
  auto l = Listener::ServeOwnedConn(10, 0, conn);
  auto [s, existed] = l->OpenConn(*remote);
  configure(*s);

  int rc = 0;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    // Read on only when the link has taken most of what was written, as a
    // netcat should.
    while (s->WaitSnd() >= kMaxWaitSnd && !s->closed()) std::this_thread::sleep_for(kWaitSndPoll);
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      die_msg("read from stdin failed");
      rc = 1;
      break;
    }
    const auto len = static_cast<uint32_t>(n);
    const uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    const std::span<const uint8_t> frame[2] = {hdr, std::span<const uint8_t>(buf.data(), len)};
    if (auto w = s->WriteBuffers(frame); !w) {
      die_msg(zenmar::base::sprintf("write: %v", w.error()));
      rc = 1;
      break;
    }
    if (n == 0) break;
  }
  if (rc == 0) {
    uint8_t answer[1] = {};
    s->SetReadDeadline(Clock::now() + kAckWait);
    auto r = s->Read(answer);
    if (!r || answer[0] != kEndAnswer) {
      die_msg(r ? "unexpected answer" : zenmar::base::sprintf("waiting for the receiver: %v", r.error()));
      rc = 1;
    }
  }
  if (fec) std::fprintf(stderr, "fec: dropped %llu data packets\n", static_cast<unsigned long long>(fec->dropped()));
  (void)s->Close();
  (void)l->Close();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool listen = false, v6 = false;
  int fec_data = 0, fec_parity = 0, drop_every = 0;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-l") {
      listen = true;
    } else if (a == "-6") {
      v6 = true;
    } else if (a == "-fec" && i + 1 < args.size()) {
      if (std::sscanf(args[++i].c_str(), "%d,%d", &fec_data, &fec_parity) != 2 || fec_data <= 0 || fec_parity <= 0) {
        return usage();
      }
    } else if (a == "-drop" && i + 1 < args.size()) {
      drop_every = std::atoi(args[++i].c_str());
      if (drop_every < 0) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  uint16_t port = 0;
  if (listen) {
    if (rest.size() != 1 || fec_data > 0 || !parse_port(rest[0].c_str(), port)) return usage();
    return receive(port, v6);
  }
  if (rest.size() != 2 || !parse_port(rest[1].c_str(), port) || port == 0) return usage();
  if (drop_every > 0 && fec_data == 0) return usage();
  return send(rest[0], port, fec_data, fec_parity, drop_every);
}
