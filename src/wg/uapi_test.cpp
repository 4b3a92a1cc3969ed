// The configuration protocol over the device core.
#include "wg/uapi.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace zenmar::wg {
namespace {

TEST(Uapi, SetThenGet) {
  base::FakeClock clock;
  Device dev(clock);
  auto priv = key::Private::New();
  auto p1 = key::Private::New().Public(), p2 = key::Private::New().Public();
  // The dump must echo this key text back exactly, as the find below checks.
  std::string psk(64, '0');
  psk[63] = '7';
  // Each public_key line starts a peer, and the peer lines after it apply to that peer until the
  // next public_key.
  std::string body = "private_key=" + priv.String() + "\nlisten_port=51820\nfwmark=0\n" +
                     "public_key=" + p1.String() + "\npreshared_key=" + psk + "\nendpoint=17\n" +
                     "persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" +
                     "protocol_version=1\npublic_key=" + p2.String() + "\nallowed_ip=10.0.0.3/32\n\n";
  ASSERT_TRUE(uapi_set(dev, body));
  std::string want = "private_key=" + priv.String() + "\nlisten_port=51820\n";
  // Peers print in key order.
  auto first = p1 < p2 ? p1 : p2;
  std::string dump = uapi_get(dev);
  // rfind at position 0 checks that the dump begins with the private key and the listen port.
  EXPECT_EQ(dump.rfind(want, 0), 0u) << dump;
  // protocol_version is printed before endpoint, even though the body sent it after. The handshake
  // times are zero because no handshake has taken place.
  EXPECT_NE(dump.find("public_key=" + p1.String() + "\npreshared_key=" + psk +
                      "\nprotocol_version=1\nendpoint=17\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                      "tx_bytes="),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"),
            std::string::npos)
      << dump;
  // fwmark=0 was set, yet the dump has no fwmark line, while a nonzero fwmark is printed.
  EXPECT_EQ(dump.find("fwmark"), std::string::npos);
  EXPECT_LT(dump.find(first.String()), dump.find((first == p1 ? p2 : p1).String()));

  // replace_allowed_ips, remove, update_only.
  ASSERT_TRUE(uapi_set(dev, "public_key=" + p1.String() + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n"));
  EXPECT_EQ(dev.peer_info(p1)->allowed_ips.size(), 1u);
  ASSERT_TRUE(uapi_set(dev, "public_key=" + p2.String() + "\nremove=true\n"));
  EXPECT_FALSE(dev.has_peer(p2));
  auto p3 = key::Private::New().Public();
  // update_only only changes an existing peer, so an unknown key creates nothing.
  ASSERT_TRUE(uapi_set(dev, "public_key=" + p3.String() + "\nupdate_only=true\nallowed_ip=10.0.0.4/32\n"));
  EXPECT_FALSE(dev.has_peer(p3));
  // replace_peers followed by no peers removes every peer.
  ASSERT_TRUE(uapi_set(dev, "replace_peers=true\n"));
  EXPECT_TRUE(dev.peers().empty());
  EXPECT_EQ(uapi_errno_line(base::ok()), "errno=0\n\n");
}

TEST(Uapi, BadLineStopsThereWithEinval) {
  base::FakeClock clock;
  auto p1 = key::Private::New().Public();
  struct Case {
    const char* bad_line;
  };
  // Each line is rejected: for example, a port above 65535, a /33 for IPv4, a key that is not
  // valid text.
  const Case cases[] = {
      {"nonsense"},       {"listen_port=70000"}, {"allowed_ip=10.0.0.0/33"}, {"persistent_keepalive_interval=x"},
      {"preshared_key=zz"}, {"protocol_version=2"}, {"remove=yes"},           {"unknown_key=1"},
      {"public_key=abc"},
  };
  for (const auto& c : cases) {
    Device dev(clock);
    // A valid peer and range, then the bad line, then a range that must never be applied.
    std::string body = "public_key=" + p1.String() + "\nallowed_ip=10.0.0.1/32\n" + c.bad_line +
                       "\nallowed_ip=10.0.0.2/32\n";
    auto st = uapi_set(dev, body);
    ASSERT_FALSE(st) << c.bad_line;
    EXPECT_EQ(uapi_errno_line(st), "errno=-22\n\n");
    // Lines before it applied, nothing after it.
    ASSERT_TRUE(dev.has_peer(p1)) << c.bad_line;
    auto ips = dev.peer_info(p1)->allowed_ips;
    // One range means the line after the bad one was not applied.
    ASSERT_EQ(ips.size(), 1u) << c.bad_line;
    EXPECT_EQ(ips[0].String(), "10.0.0.1/32");
  }
  Device dev(clock);
  EXPECT_FALSE(uapi_set(dev, "endpoint=1\n"));  // a peer key before any public_key
}

}  // namespace
}  // namespace zenmar::wg
