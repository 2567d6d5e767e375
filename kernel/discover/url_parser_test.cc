/*
 * Checks UrlParser against a table of address texts, comparing all five getters for each.
 */
#include "kernel/discover/url_parser.h"

#include <gtest/gtest.h>

namespace yt {
namespace {

// The port text and the number can differ: "80x" stays as text but counts as 80, while 99999
// passes 65535 and gives 0. "[::1]:9525" shows that the last ':' splits host from port.
TEST(UrlParserTest, Table) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port_text;
    int32_t port;
  } cases[] = {
      {"udp://node.example.net:8848", "udp", "node.example.net", "8848", 8848},
      {"tcp://192.168.1.20:9525", "tcp", "192.168.1.20", "9525", 9525},
      {"10.0.0.1:9525", "", "10.0.0.1", "9525", 9525},
      {"udp://node.example.net", "udp", "node.example.net", "", 0},
      {"udp://host:port", "udp", "host", "port", 0},
      {"udp://host:99999", "udp", "host", "99999", 0},
      {"udp://host:80x", "udp", "host", "80x", 80},
      {"tcp://[::1]:9525", "tcp", "[::1]", "9525", 9525},
      {"", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParser p(c.url);
    EXPECT_EQ(p.GetUrl(), c.url);
    EXPECT_EQ(p.GetScheme(), c.scheme);
    EXPECT_EQ(p.GetHost(), c.host);
    EXPECT_EQ(p.GetPortText(), c.port_text);
    EXPECT_EQ(p.GetPort(), c.port);
  }
}

}  // namespace
}  // namespace yt
