// The studio address list and the readers it is built from.
#include <gtest/gtest.h>

#include "tovel/net/routing.h"

using namespace tovel::net;

// Feeds tables of text to the routing readers and compares whole results. parse_address_ranges
// builds the list that classify_destination later sorts destinations by, while
// parse_server_address and parse_connect_target each turn text into a HostPort or nothing. The
// tests share no state and open no connection.
TEST(AddressRanges, ReadsIpv4RangesSkipsIpv6AndRefusesTheRest) {
  auto r = parse_address_ranges({"10.0.0.0/8", " 10.8.0.5 ", "fd00::/8", "192.168.1.77/+24", "10.0.0.0/0"}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ranges, (std::vector<Ipv4Range>{{0x0A000000, 0xFF000000},
                                               {0x0A080005, 0xFFFFFFFF},
                                               {0xC0A80100, 0xFFFFFF00},
                                               {0, 0}}));
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "host/8"}) {
    auto e = parse_address_ranges({bad}, std::nullopt);
    ASSERT_FALSE(e) << bad;
    // The error quotes the entry as it was given.
    EXPECT_EQ(e.error().detail, std::string("bad address range ") + bad);
  }
}

TEST(AddressRanges, AddsTheTeamServerAsHostOrSuffix) {
  auto r = parse_address_ranges({}, std::string("https://Team.Example.:8443/x"));
  EXPECT_EQ(r->hosts, std::vector<std::string>{"team.example"});
  // A leading star turns the name into a suffix that keeps its dot.
  r = parse_address_ranges({}, std::string("https://*.Studio.Example"));
  EXPECT_EQ(r->suffixes, std::vector<std::string>{".studio.example"});
  r = parse_address_ranges({}, std::string("no scheme"));
  EXPECT_TRUE(r->hosts.empty());
}

TEST(ServerAddress, SplitsUrlsIntoHostAndPort) {
  struct Case {
    const char* url;
    std::optional<HostPort> want;
  } cases[] = {
      {"https://Team.Example:8443/x", HostPort{"team.example", 8443}},
      {"HTTPS://host", HostPort{"host", 443}},
      {"http://host", HostPort{"host", 80}},
      {"ftp://host", HostPort{"host", 80}},
      {"https://[fd00::1]:abc", HostPort{"fd00::1", 443}},
      {"http://[fd00::1]:8787/v1", HostPort{"fd00::1", 8787}},
      {"http://user:pw@host:81?q#f", HostPort{"host", 81}},
      {"https://host:abc", std::nullopt},
      {"https://host:", std::nullopt},
      {"host:8080", std::nullopt},
      {"http://", std::nullopt},
      {"http://[fd00::1", std::nullopt},
  };
  // Of the schemes here only https defaults to 443. A bad port after a bracketed address falls
  // back to that default, but after a plain name it refuses the whole URL.
  for (const auto& c : cases) EXPECT_EQ(parse_server_address(c.url), c.want) << c.url;
}

TEST(ConnectTarget, NeedsAPort) {
  EXPECT_EQ(parse_connect_target("team.example:8787"), (HostPort{"team.example", 8787}));
  EXPECT_EQ(parse_connect_target("[::1]:+80"), (HostPort{"::1", 80}));
  EXPECT_EQ(parse_connect_target(":80"), (HostPort{"", 80}));
  // 99999 does not fit a 16-bit port.
  for (const char* bad : {"team.example", "team.example:", "h:+", "h:99999", "[::1]80", "h:-1"}) {
    EXPECT_FALSE(parse_connect_target(bad)) << bad;
  }
}

TEST(Classify, SortsDestinationsIntoLocalStudioAndOutside) {
  auto list = *parse_address_ranges({"10.0.0.0/8"}, std::string("http://team.studio.test:8787"));
  list.suffixes.push_back(".render.test");
  struct Case {
    const char* dest;
    DestinationClass want;
  } cases[] = {
      {"127.0.0.1", DestinationClass::Local},     {"0.0.0.0", DestinationClass::Local},
      {"169.254.3.4", DestinationClass::Local},   {"::1", DestinationClass::Local},
      {"[fe80::1]", DestinationClass::Local},     {"LOCALHOST.", DestinationClass::Local},
      {"a.localhost", DestinationClass::Local},   {"10.20.0.7", DestinationClass::Studio},
      {"::ffff:10.1.2.3", DestinationClass::Studio}, {" Team.Studio.Test ", DestinationClass::Studio},
      {"node1.render.test", DestinationClass::Studio}, {"11.0.0.1", DestinationClass::Outside},
      // IPv6 studio ranges are not read, so IPv6 destinations go outside.
      {"fd00::7", DestinationClass::Outside},     {"example.org", DestinationClass::Outside},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_destination(list, c.dest), c.want) << c.dest;
}
