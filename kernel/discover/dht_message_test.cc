/*
 * Pins the DHT message writer and parser to exact bytes. The fixture tests write messages under a
 * fixed id and compare them with bencoded strings spelled out in the test, then feed written
 * messages back through the parser and check the fields. The plain tests hand the parser datagrams
 * on either side of its limits and compare ParseDhtMessage with ReceiveDhtMessage, which refuses
 * some messages that do parse. The output string and the parsed message are reused from step to
 * step, so leftovers of an earlier step show up as failures.
 */
#include "kernel/discover/dht_message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace yt {
namespace {

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
// The length is explicit because many of these byte strings hold NULs. Built from the literal
// alone, "pn\0\0" would stop at the first NUL and shrink from four bytes to two.
std::string B(const char* s, size_t n) { return std::string(s, n); }

const char kId[] = "ABCDEFGHIJKLMNOPQRST";
const char kHash[] = "abcdefghijklmnopqrst";
const char kTarget[] = "01234567890123456789";
// Nine bytes: the key 1:v, the length prefix 4: and a four-byte value that ends in a NUL. The
// golden strings expect this block just before the y key.
const std::string kV = B("1:v4:YAL\0", 9);

int Parse(const std::string& datagram, DhtMessage* m) {
  // std::string keeps a NUL after its last byte, as the receive buffer does.
  return ParseDhtMessage(U(datagram.c_str()), datagram.size(), m);
}

class DhtMessageTest : public ::testing::Test {
 protected:
  DhtMessageWriter w_{U(kId), kDhtVersionTag};
  // Shared by successive writes in a test. The exact comparisons therefore also prove that a write
  // replaces the old content instead of appending to it.
  std::string out_;
};

TEST_F(DhtMessageTest, QueriesGoldenBytes) {
  // A transaction id is two letters and a 16-bit number, here zero. The golden bytes must carry
  // both NULs, hence 1:t4: and not 1:t2:.
  const std::string pn = B("pn\0\0", 4);
  ASSERT_EQ(w_.Ping(pn, &out_), 0);
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRSTe1:q4:ping1:t4:" + pn + kV + "1:y1:qe");

  const std::string fn = B("fn\0\0", 4);
  // Want flags of 0 leave the want list out altogether; the call further down sets both flags and
  // gets a list of n4 and n6.
  ASSERT_EQ(w_.FindNode(fn, U(kTarget), 0, &out_), 0);
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST6:target20:01234567890123456789"
                  "e1:q9:find_node1:t4:" + fn + kV + "1:y1:qe");
  ASSERT_EQ(w_.FindNode(fn, U(kTarget), kDhtWant4 | kDhtWant6, &out_), 0);
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST6:target20:01234567890123456789"
                  "4:wantl2:n42:n6ee1:q9:find_node1:t4:" + fn + kV + "1:y1:qe");

  // The number is stored low byte first, so the bytes 07 01 stand for 0x0107, which is 263.
  const std::string gp = B("gp\x07\x01", 4);
  ASSERT_EQ(w_.GetPeers(gp, U(kHash), &out_), 0);
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST9:info_hash20:abcdefghijklmnopqrst"
                  "e1:q9:get_peers1:t4:" + gp + kV + "1:y1:qe");

  const std::string ap = B("ap\x07\x01", 4);
  // Two packed IPv4 addresses of four bytes each, without ports, which gives the length prefix 8:
  // in the expected text.
  const std::string addrs = B("\xc0\xa8\x01\x02\x0a\x00\x00\x05", 8);
  ASSERT_EQ(w_.AnnouncePeer(ap, U(kHash), 9527, addrs, "TOKEN123", &out_), 0);
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST9:info_hash20:abcdefghijklmnopqrst"
                  "4:porti9527e9:hostaddrs8:" + addrs + "5:token8:TOKEN123"
                  "e1:q13:announce_peer1:t4:" + ap + kV + "1:y1:qe");
  // A device without addresses still sends the field, with length 0.
  ASSERT_EQ(w_.AnnouncePeer(ap, U(kHash), 9527, "", "TOKEN123", &out_), 0);
  EXPECT_NE(out_.find("9:hostaddrs0:5:token8:"), std::string::npos);
}

TEST_F(DhtMessageTest, RepliesAndLanMessagesGoldenBytes) {
  const std::string t = B("pn\0\0", 4);
  ASSERT_EQ(w_.Pong(t, &out_), 0);
  EXPECT_EQ(out_, "d1:rd2:id20:ABCDEFGHIJKLMNOPQRSTe1:t4:" + t + kV + "1:y1:re");

  // A compact node entry is 26 bytes: a 20-byte id, a 4-byte address and a 2-byte port, high byte
  // first. Here 0x2290 is port 8848.
  const std::string node = std::string(20, 'N') + B("\x0a\x00\x00\x01\x22\x90", 6);
  const std::vector<std::string> values = {B("\x0a\x00\x00\x02\x25\x37", 6)};
  ASSERT_EQ(w_.NodesPeers(t, node, "", "tok8byte", &values, &out_), 0);
  EXPECT_EQ(out_, "d1:rd2:id20:ABCDEFGHIJKLMNOPQRST5:nodes26:" + node +
                      "5:token8:tok8byte6:valuesl6:" + values[0] + "ee1:t4:" + t + kV +
                      "1:y1:re");
  // Empty parts are left out; an empty value list is still written.
  const std::vector<std::string> none;
  ASSERT_EQ(w_.NodesPeers(t, "", "", "", &none, &out_), 0);
  // The e in "le" closes the empty list and the next e closes the r dictionary. Splitting the
  // literal there keeps the two apart for the reader.
  EXPECT_EQ(out_, "d1:rd2:id20:ABCDEFGHIJKLMNOPQRST6:valuesle" "e1:t4:" + t + kV + "1:y1:re");

  ASSERT_EQ(w_.Error(t, kDhtErrorCode, kDhtErrAnnounceWrongToken, &out_), 0);
  // An error is a list and not a dictionary: the integer 203, then the text with its length of 30
  // characters.
  EXPECT_EQ(out_, "d1:eli203e30:Announce_peer with wrong tokene1:t4:" + t + kV + "1:y1:ee");

  // Route port 9527 travels as 14117 and turns back into 9527.
  ASSERT_EQ(DhtSwapPort(9527), 14117);
  // Swapping exchanges the two bytes: 9527 is 0x2537, which becomes 0x3725, or 14117. Applying it
  // twice gives the first value back.
  ASSERT_EQ(DhtSwapPort(14117), 9527);
  ASSERT_EQ(w_.Broadcast(U(kHash), DhtSwapPort(9527), &out_), 0);
  // LAN broadcasts carry no transaction id, so there is no 1:t block between the query name and
  // the version.
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST9:info_hash20:abcdefghijklmnopqrst"
                  "4:porti14117ee1:q9:broadcast" + kV + "1:y1:qe");
  ASSERT_EQ(w_.BroadcastReply(U(kHash), DhtSwapPort(9527), &out_), 0);
  // The reply keeps its fields under a and has a query name although y says r. The spelling of
  // that 16-letter name is part of the wire format, so correcting it would change the bytes sent.
  EXPECT_EQ(out_, "d1:ad2:id20:ABCDEFGHIJKLMNOPQRST9:info_hash20:abcdefghijklmnopqrst"
                  "4:porti14117ee1:q16:broadcast_repley" + kV + "1:y1:re");

  // Without a version tag the block is left out.
  DhtMessageWriter plain(U(kId), nullptr);
  ASSERT_EQ(plain.Pong(t, &out_), 0);
  EXPECT_EQ(out_, "d1:rd2:id20:ABCDEFGHIJKLMNOPQRSTe1:t4:" + t + "1:y1:re");
}

TEST_F(DhtMessageTest, TooLargeForItsBufferIsNotWritten) {
  std::string big_token(500, 't');
  // Cleared first so that the ENOSPC checked below must come from this call.
  errno = 0;
  EXPECT_EQ(w_.AnnouncePeer("ap\0\0", U(kHash), 1, "", big_token, &out_), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(out_.empty());
  // The nodes reply has the larger buffer.
  EXPECT_EQ(w_.NodesPeers("fn\0\0", std::string(26 * 8, 'n'), std::string(38 * 8, 'm'),
                          big_token, nullptr, &out_), 0);
  // 2048 bytes of nodes alone overflow the buffer, while the call above fits with 208 + 304 + 500
  // = 1012 bytes of payload.
  EXPECT_EQ(w_.NodesPeers("fn\0\0", std::string(2048, 'n'), "", "", nullptr, &out_), -1);
}

// Everything we write reads back with its kind and fields.
TEST_F(DhtMessageTest, WrittenMessagesParseBack) {
  DhtMessage m;
  const std::string tid = B("gp\x02\x00", 4);
  ASSERT_EQ(w_.Ping(tid, &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_PING);
  EXPECT_EQ(m.tid, tid);
  // The id is a raw 20-byte array without a terminator, so the length has to be given when making
  // a string of it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.id), 20), kId);

  ASSERT_EQ(w_.FindNode(tid, U(kTarget), kDhtWant6, &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_FIND_NODE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.target), 20), kTarget);
  EXPECT_EQ(m.want, kDhtWant6);

  const std::string addrs = B("\xc0\xa8\x01\x02", 4);
  ASSERT_EQ(w_.AnnouncePeer(tid, U(kHash), 9527, addrs, "tok", &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_ANNOUNCE_PEER);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.info_hash), 20), kHash);
  EXPECT_EQ(m.port, 9527);
  EXPECT_EQ(m.hostaddrs, addrs);
  EXPECT_EQ(m.token, "tok");
  // The same m held kDhtWant6 from the find_node above. Reading -1 here shows that parsing resets
  // fields which the new message lacks.
  EXPECT_EQ(m.want, -1);

  // One 6-byte and one 18-byte item: the parser sorts list entries by length, into values for IPv4
  // and values6 for IPv6.
  const std::vector<std::string> values = {B("\x0a\0\0\x02\x25\x37", 6),
                                           std::string(18, '\x20')};
  ASSERT_EQ(w_.NodesPeers(tid, std::string(26, 'n'), std::string(38, 'm'), "tk", &values, &out_),
            0);
  EXPECT_EQ(Parse(out_, &m), DHT_REPLY);
  EXPECT_EQ(m.nodes, std::string(26, 'n'));
  EXPECT_EQ(m.nodes6, std::string(38, 'm'));
  EXPECT_EQ(m.values, values[0]);
  EXPECT_EQ(m.values6, values[1]);

  ASSERT_EQ(w_.Broadcast(U(kHash), 14117, &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_BROADCAST);
  // The parser hands the port over as it was sent, still swapped; turning 14117 back into 9527 is
  // left to the receiver.
  EXPECT_EQ(m.port, 14117);
  EXPECT_TRUE(m.tid.empty());
  ASSERT_EQ(w_.BroadcastReply(U(kHash), 14117, &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_BROADCAST_REPLY);  // despite its "1:y1:r"

  ASSERT_EQ(w_.Error(tid, 203, "Get_peers with no info_hash", &out_), 0);
  EXPECT_EQ(Parse(out_, &m), DHT_ERROR);
  // The same bytes that parse as DHT_ERROR are refused by ReceiveDhtMessage, so errors from other
  // nodes stop there.
  EXPECT_EQ(ReceiveDhtMessage(U(out_.c_str()), out_.size(), &m), DHT_UNPARSEABLE);
}

TEST(DhtParseTest, FieldLimitsAndRefusals) {
  const std::string id = "2:id20:" + std::string(20, 'i');
  // One row is a datagram and what must be left in the message after parsing it. A zero length or
  // port means that the field was absent or refused, which need not refuse the whole datagram.
  struct Case {
    std::string datagram;
    int kind;
    size_t tid_len;
    size_t hostaddrs_len;
    int port;
  } cases[] = {
      // Transaction ids: 15 bytes kept, 16 read as empty.
      {"d1:ad" + id + "e1:q4:ping1:t15:" + std::string(15, 't') + "1:y1:qe", DHT_PING, 15, 0, 0},
      {"d1:ad" + id + "e1:q4:ping1:t16:" + std::string(16, 't') + "1:y1:qe", DHT_PING, 0, 0, 0},
      // Lengths with a leading zero or a sign are no lengths.
      {"d1:ad" + id + "e1:q4:ping1:t04:abcd1:y1:qe", DHT_PING, 0, 0, 0},
      {"d1:ad" + id + "e1:q4:ping1:t+4:abcd1:y1:qe", DHT_PING, 0, 0, 0},
      // hostaddrs: 508 kept, 512 read as empty.
      {"d1:ad" + id + "9:hostaddrs508:" + std::string(508, 'h') + "e1:q13:announce_peer1:y1:qe",
       DHT_ANNOUNCE_PEER, 0, 508, 0},
      {"d1:ad" + id + "9:hostaddrs512:" + std::string(512, 'h') + "e1:q13:announce_peer1:y1:qe",
       DHT_ANNOUNCE_PEER, 0, 0, 0},
      // Ports: strict bencode integers in 1..65535.
      {"d1:ad" + id + "4:porti9527ee1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 9527},
      {"d1:ad" + id + "4:porti09527ee1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 0},
      {"d1:ad" + id + "4:porti-0ee1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 0},
      {"d1:ad" + id + "4:porti65536ee1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 0},
      {"d1:ad" + id + "4:porti99999999999999999999ee1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 0},
      {"d1:ad" + id + "4:porti80xe1:q9:broadcast1:y1:qe", DHT_BROADCAST, 0, 0, 0},
      // A token stated as 100 bytes that ends after 40: the whole datagram goes.
      {"d1:rd" + id + "5:token100:" + std::string(40, 'k'), DHT_UNPARSEABLE, 0, 0, 0},
      // An id that runs past the end.
      {"d1:ad2:id20:short", DHT_UNPARSEABLE, 0, 0, 0},
      // Unknown query names and messages without a kind.
      {"d1:ad" + id + "e1:q5:other1:y1:qe", DHT_UNPARSEABLE, 0, 0, 0},
      {"d1:ad" + id + "ee", DHT_UNPARSEABLE, 0, 0, 0},
      {"", DHT_UNPARSEABLE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DhtPrintable(U(c.datagram.c_str()), c.datagram.size()));
    // A fresh message for each row, so a field kept from the row before cannot pass for a parsed
    // one.
    DhtMessage m;
    EXPECT_EQ(Parse(c.datagram, &m), c.kind);
    EXPECT_EQ(m.tid.size(), c.tid_len);
    EXPECT_EQ(m.hostaddrs.size(), c.hostaddrs_len);
    EXPECT_EQ(m.port, c.port);
  }
}

TEST(DhtParseTest, ValuesWantAndTermination) {
  DhtMessage m;
  std::string v6 = std::string(6, 'a');
  std::string v18 = std::string(18, 'b');
  std::string d = "d1:rd2:id20:" + std::string(20, 'i') + "6:valuesl6:" + v6 + "10:" +
                  std::string(10, 'w') + "18:" + v18 + "6:" + v6 + "ee1:t4:gp" + B("\1\0", 2) + "1:y1:re";
  EXPECT_EQ(Parse(d, &m), DHT_REPLY);
  EXPECT_EQ(m.values, v6 + v6);  // the 10-byte item is skipped, the rest kept
  EXPECT_EQ(m.values6, v18);

  // Values beyond 2048 bytes per family are dropped.
  std::string many = "d1:rd2:id20:" + std::string(20, 'i') + "6:valuesl";
  for (int i = 0; i < 400; ++i) many += "6:" + v6;
  many += "ee1:y1:re";
  EXPECT_EQ(Parse(many, &m), DHT_REPLY);
  // 400 items offer 2400 bytes. 341 whole items make 2046, and one more would reach 2052, past the
  // limit of 2048; no item is cut in half.
  EXPECT_EQ(m.values.size(), 2046u);

  // A value that runs past the end refuses the datagram.
  EXPECT_EQ(Parse("d1:rd6:valuesl6:abc", &m), DHT_UNPARSEABLE);

  std::string want = "d1:ad2:id20:" + std::string(20, 'i') + "4:wantl2:n42:x93:abce" +
                     "e1:q9:find_node1:y1:qe";
  EXPECT_EQ(Parse(want, &m), DHT_FIND_NODE);
  // Entries other than n4 and n6, whether two bytes long or three, are skipped without spoiling
  // the flag already found.
  EXPECT_EQ(m.want, kDhtWant4);

  // A datagram that is not followed by a NUL byte is refused.
  std::string ping = "d1:ad2:id20:" + std::string(20, 'i') + "e1:q4:ping1:y1:qeX";
  errno = 0;
  // The length passed stops before the X, so the byte just after the datagram is X where the
  // parser needs a NUL.
  EXPECT_EQ(ParseDhtMessage(U(ping.c_str()), ping.size() - 1, &m), DHT_UNPARSEABLE);
  EXPECT_EQ(errno, EINVAL);

  // A query without a sender id parses, but is dropped on receipt.
  std::string anon = "d1:ade1:q4:ping1:y1:qe";
  EXPECT_EQ(Parse(anon, &m), DHT_PING);
  EXPECT_EQ(ReceiveDhtMessage(U(anon.c_str()), anon.size(), &m), DHT_UNPARSEABLE);
  std::string named = "d1:ad" "2:id20:" + std::string(20, 'i') + "e1:q4:ping1:y1:qe";
  EXPECT_EQ(ReceiveDhtMessage(U(named.c_str()), named.size(), &m), DHT_PING);
}

}  // namespace
}  // namespace yt
