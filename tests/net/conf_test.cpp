// Reading ".conf" files, the stored form, the summary, the error texts and
// the status cell.
#include <gtest/gtest.h>

#include "tovel/net/tunnel_config.h"
#include "tovel/net/tunnel_status.h"

using namespace tovel::net;
using tovel::Json;

namespace {

// Both keys have the one accepted form: 32 bytes as 44 base64 characters, the last of them "=".
const char* kPriv = "yAej0FG+kHXPto10pcs1dwAOh+ng3pGBOsMZcE4eDje=";
const char* kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The extra lines go to the end of their section, after the same settings with good values, so a
// case can override one by repeating it. They must bring their own line ends. With peers at 2 the
// whole [Peer] section, extras included, appears twice.
std::string conf(const std::string& interface_extra, const std::string& peer_extra, int peers = 1) {
  std::string s = "[Interface]\nPrivateKey = " + std::string(kPriv) + "\nAddress = 10.8.0.5/32\n" + interface_extra;
  for (int i = 0; i < peers; ++i) {
    s += "[Peer]\nPublicKey = " + std::string(kPub) + "\nEndpoint = vpn.example:51820\nAllowedIPs = 10.0.0.0/8\n" +
         peer_extra;
  }
  return s;
}

// A text that parses after all gives "parsed", so the comparison in the caller fails with a
// readable value instead of touching an error that isn't there.
std::string failure(const std::string& text) {
  auto r = parse_wireguard_conf(text);
  if (r) return "parsed";
  EXPECT_EQ(r.error().kind, NetErrorKind::ConfInvalid);
  return r.error().detail;
}

// Stands in for the system's key store. An unset text is a successful read that found nothing;
// broken makes reads and writes fail with an error of their own. The tests set both members
// directly to plant stored text or a failure.
class MemoryTunnelStore : public TunnelKeyStore {
 public:
  std::optional<std::string> text;
  bool broken = false;
  std::expected<void, NetError> write(std::string_view t) override {
    if (broken) return std::unexpected(net_error(NetErrorKind::KeyStoreUnavailable, "locked"));
    text = std::string(t);
    return {};
  }
  std::expected<std::optional<std::string>, NetError> read() override {
    if (broken) return std::unexpected(net_error(NetErrorKind::KeyStoreUnavailable, "locked"));
    return text;
  }
  std::expected<void, NetError> remove() override {
    text.reset();
    return {};
  }
};

}  // namespace

TEST(WireguardConf, ReadsAGoodFileWithDefaultsAndWarningsInOrder) {
  // The input mixes CRLF line ends, an upper-case header, a setting before any section, an empty
  // list item and repeated settings; none of these may stop the parse.
  auto r = parse_wireguard_conf(
      "# comment\r\n"
      "SaveConfig = true\r\n"
      "[INTERFACE]\r\n"
      "PrivateKey = " + std::string(kPriv) + "\r\n"
      "Address = 10.8.0.5/32, ,fd00::5/128\r\n"
      "Address = 10.9.0.5/32\r\n"
      "DNS = 10.8.0.1, corp.example\r\n"
      "PostUp = iptables -A FORWARD\r\n"
      "Colour = blue\r\n"
      "[Peer]\r\n"
      "PublicKey = " + std::string(kPub) + "\r\n"
      "Endpoint = first:1\r\n"
      "Endpoint = vpn.example:51820\r\n"
      "AllowedIPs = 10.0.0.0/8 # office\r\n"
      "DNS = 1.1.1.1\r\n");
  ASSERT_TRUE(r) << r.error().detail;
  const TunnelConfig& c = r->config;
  // A repeated Address adds to the list and the empty item between the commas is dropped. A
  // repeated Endpoint, checked below, replaces the earlier one.
  EXPECT_EQ(c.addresses, (std::vector<std::string>{"10.8.0.5/32", "fd00::5/128", "10.9.0.5/32"}));
  // Only addresses are kept as DNS servers; the search domain turns into a warning.
  EXPECT_EQ(c.dns, std::vector<std::string>{"10.8.0.1"});
  // Neither setting is in the file, so these are the defaults.
  EXPECT_EQ(c.mtu, 1420);
  EXPECT_EQ(c.keepalive, 0);
  EXPECT_EQ(c.endpoint, "vpn.example:51820");
  EXPECT_EQ(c.allowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(c.presharedKey);
  // Warnings follow the order of the file and give setting names in lower case. Settings belong to
  // their section: DNS is known under [Interface], but the one under [Peer] is reported as
  // unknown.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "ignored saveconfig (Tovel never runs scripts or changes Windows routing)",
                             "ignored DNS search domain corp.example",
                             "ignored postup (Tovel never runs scripts or changes Windows routing)",
                             "ignored unknown setting colour",
                             "ignored unknown setting dns",
                         }));
}

TEST(WireguardConf, RefusesWithTheTextsUsersSee) {
  // Some cases break more than one rule and so fix the order of the checks. "Foo = 1" without a
  // key reports the peer count first, and a peer with neither PublicKey nor AllowedIPs reports the
  // PublicKey. In the last base64 case, 43 characters carry 258 bits for 256 bits of key; changing
  // the final k to l sets one of the two spare bits, which is refused.
  struct Case {
    std::string text, detail;
  } cases[] = {
      {conf("", "", 2), "expected exactly one [Peer] section, found 2"},
      {"[Interface]\nFoo = 1\n", "expected exactly one [Peer] section, found 0"},
      {conf("Foo\n", ""), "unreadable line Foo"},
      {conf("", "") + "[ Peer ]\n", "unreadable line [ Peer ]"},
      {conf("", "") + "[Foo]\n", "unreadable line [Foo]"},
      // A byte-order mark is not removed, so it spoils the first header.
      {"\xEF\xBB\xBF" + conf("", ""), "unreadable line \xEF\xBB\xBF[Interface]"},
      {conf("", "# caf\xE9\n"), "the file is not UTF-8 text"},
      {conf("MTU = -1\n", ""), "MTU is not a number"},
      {conf("MTU = 65536\n", ""), "MTU is not a number"},
      {conf("MTU = +\n", ""), "MTU is not a number"},
      {conf("", "PersistentKeepalive = 2x\n"), "PersistentKeepalive is not a number"},
      {conf("PrivateKey = c2hvcnQ=\n", ""), "PrivateKey is not a valid WireGuard key"},
      // 32 bytes without padding, and with stray trailing bits.
      {conf("PrivateKey = yAej0FG+kHXPto10pcs1dwAOh+ng3pGBOsMZcE4eDje\n", ""), "PrivateKey is not a valid WireGuard key"},
      {conf("PrivateKey = yAhy2FU+dAZThk37ion5raMPq+ad8cMACbPTjR3iZpn=\n", ""), "PrivateKey is not a valid WireGuard key"},
      {conf("", "PresharedKey = nope\n"), "PresharedKey is not a valid WireGuard key"},
      {"[Interface]\nAddress = 10.8.0.5/32\n[Peer]\nPublicKey = " + std::string(kPub) +
           "\nEndpoint = e:1\nAllowedIPs = 10.0.0.0/8\n",
       "missing PrivateKey"},
      {"[Interface]\nPrivateKey = " + std::string(kPriv) + "\nAddress = 10.8.0.5/32\n[Peer]\nEndpoint = e:1\n",
       "missing peer PublicKey"},
      {"[Interface]\nPrivateKey = " + std::string(kPriv) + "\n[Peer]\nPublicKey = " + std::string(kPub) +
           "\nEndpoint = e:1\nAllowedIPs = 10.0.0.0/8\n",
       "missing Address"},
      {"[Interface]\nPrivateKey = " + std::string(kPriv) + "\nAddress = 10.8.0.5/32\n[Peer]\nPublicKey = " +
           std::string(kPub) + "\nEndpoint = e:1\n",
       "missing AllowedIPs"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.detail) << c.text;
}

TEST(WireguardConf, NeverShowsTheKeyInAMessage) {
  auto r = parse_wireguard_conf(conf("PrivateKey = SECRETSECRETSECRET\n", ""));
  ASSERT_FALSE(r);
  // The whole message is compared, so any piece of the value in it would fail here. The detail
  // names the setting and nothing more.
  EXPECT_EQ(describe_net_error(r.error()), "this VPN file can't be used: PrivateKey is not a valid WireGuard key");
}

TEST(TunnelConfigStore, RoundTripsTheStoredFormAndSummarises) {
  // A leading plus sign is accepted before digits, though a lone plus is refused above; the stored
  // form has a plain 25. The preshared key only has to be well formed, so the public key serves
  // again.
  auto r = parse_wireguard_conf(conf("MTU = 1280\n", "PresharedKey = " + std::string(kPub) + "\nPersistentKeepalive = +25\n"));
  ASSERT_TRUE(r);
  MemoryTunnelStore store;
  ASSERT_TRUE(save_tunnel_config(store, r->config));
  // The stored text is compared byte for byte, which fixes its key names and their order. It holds
  // the private key, unlike the summary below.
  EXPECT_EQ(*store.text,
            std::string(R"({"privateKey":")") + kPriv +
                R"(","addresses":["10.8.0.5/32"],"dns":[],"mtu":1280,"publicKey":")" + kPub +
                R"(","presharedKey":")" + kPub +
                R"(","endpoint":"vpn.example:51820","allowedIPs":["10.0.0.0/8"],"keepalive":25})");
  auto back = load_tunnel_config(store);
  ASSERT_TRUE(back);
  EXPECT_EQ(tunnel_config_json(*back), tunnel_config_json(r->config));
  Json s = summarize_tunnel_config(*back);
  // The fingerprint is the first eight characters of the server's public key, and the preshared
  // key shows only as present or not.
  EXPECT_EQ(s.dump(), R"({"addresses":["10.8.0.5/32"],"endpoint":"vpn.example:51820","allowedIPs":["10.0.0.0/8"],)"
                      R"("dns":[],"serverKeyFingerprint":"xTIBA5rb","hasPresharedKey":true})");
  EXPECT_EQ(s.dump().find(kPriv), std::string::npos);
}

TEST(TunnelConfigStore, KeepsNothingStoredApartFromUnreadableAndUnreachable) {
  MemoryTunnelStore store;
  // An empty store is not a failure of the store: it has its own kind, so a caller can tell "never
  // set up" from "can't be read".
  EXPECT_EQ(load_tunnel_config(store).error(), net_error(NetErrorKind::NotConfigured));
  // The text ends in "}", so cutting the last character leaves an open object to which the cases
  // below add one more key.
  auto good = *tovel::to_compact(tunnel_config_json(parse_wireguard_conf(conf("", ""))->config));
  // "{}" is valid JSON but lacks the required settings; it gets the same error as text that is no
  // JSON at all.
  for (std::string bad : {std::string("not json"), std::string("{}"),
                          // A repeated key makes the stored form unreadable.
                          good.substr(0, good.size() - 1) + R"(,"mtu":1)" + "}"}) {
    store.text = bad;
    EXPECT_EQ(load_tunnel_config(store).error(),
              net_error(NetErrorKind::KeyStoreUnavailable, "stored VPN config is unreadable"))
        << bad;
  }
  // An unknown key is ignored, while the repeated "mtu" above was refused.
  store.text = good.substr(0, good.size() - 1) + R"(,"later":true})";
  EXPECT_TRUE(load_tunnel_config(store));
  // The text in the store is still good, but the store's own error comes through with its detail
  // unchanged.
  store.broken = true;
  EXPECT_EQ(load_tunnel_config(store).error(), net_error(NetErrorKind::KeyStoreUnavailable, "locked"));
}

TEST(NetErrors, RenderTheirCodesAndCompareByDetail) {
  EXPECT_EQ(net_error_json(net_error(NetErrorKind::HelperCrashed, "not running")).dump(),
            R"({"code":"helperCrashed","message":"Tovel's VPN component stopped: not running"})");
  EXPECT_EQ(describe_net_error(net_error(NetErrorKind::KeyStoreUnavailable, "x")),
            "can't access this device's VPN key in Windows Credential Manager: x");
  EXPECT_EQ(net_error(NetErrorKind::NotAllowed), net_error(NetErrorKind::NotAllowed));
  // The detail is part of equality. The status channel relies on this to see a new reason under
  // the same kind as a change.
  EXPECT_NE(net_error(NetErrorKind::HelperCrashed, "restarting"), net_error(NetErrorKind::HelperCrashed, "exited"));
}

TEST(StatusChannel, WakesOncePerRealChange) {
  StatusChannel ch;
  std::vector<std::uint64_t> seen;
  // Registering doesn't call the watcher: the first value seen is 1, from the first real change.
  ch.watch([&](std::uint64_t v) { seen.push_back(v); });
  PeerStatus p{1, 2, 3};
  EXPECT_FALSE(ch.set(TunnelState::Off, std::nullopt, std::nullopt));  // the initial value
  EXPECT_TRUE(ch.set(TunnelState::Blocked, net_error(NetErrorKind::HelperCrashed, "restarting"), p));
  // Equal state, error and peer together mean no change, so set returns false and nobody is woken.
  EXPECT_FALSE(ch.set(TunnelState::Blocked, net_error(NetErrorKind::HelperCrashed, "restarting"), p));
  EXPECT_TRUE(ch.set(TunnelState::Blocked, net_error(NetErrorKind::HelperCrashed, "exited"), p));
  // One changed traffic counter is enough for a new version, even with the same state and error.
  p.rxBytes = 9;
  EXPECT_TRUE(ch.set(TunnelState::Blocked, net_error(NetErrorKind::HelperCrashed, "exited"), p));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
  // A peer status full of zeros is still a peer status and is written as an object, whereas the
  // missing error is written as null.
  ch.set(TunnelState::Connected, std::nullopt, PeerStatus{});
  EXPECT_EQ(tunnel_status_json(ch.snapshot()).dump(),
            R"({"state":"connected","error":null,"peer":{"handshakeAgeSec":0,"rxBytes":0,"txBytes":0}})");
}

TEST(PeerStatusWire, AcceptsTheObjectOrTheTripleAndNothingElse) {
  // Fields are found by name in the object, where the extra "x" is ignored, and by position in the
  // triple: handshake age, received, sent.
  EXPECT_EQ(read_peer_status_from_line(R"({"id":1,"ok":true,"status":{"handshakeAgeSec":5,"rxBytes":6,"txBytes":7,"x":1}})"),
            (PeerStatus{5, 6, 7}));
  EXPECT_EQ(read_peer_status_from_line(R"({"status":[1,2,3]})"), (PeerStatus{1, 2, 3}));
  // A short triple, a missing field, a negative number, a repeated key, another type and no status
  // at all each give no result instead of a partly filled one.
  for (const char* bad : {R"({"status":[1,2]})", R"({"status":{"handshakeAgeSec":5,"rxBytes":6}})",
                          R"({"status":{"handshakeAgeSec":-1,"rxBytes":6,"txBytes":7}})",
                          R"({"status":{"handshakeAgeSec":5,"handshakeAgeSec":5,"rxBytes":6,"txBytes":7}})",
                          R"({"status":"fine"})", R"({"ok":true})"}) {
    EXPECT_FALSE(read_peer_status_from_line(bad)) << bad;
  }
}
