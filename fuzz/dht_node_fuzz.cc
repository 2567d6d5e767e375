// The DHT node fed with arbitrary datagrams from a handful of senders: it must
// stay inside its caps whatever the peers say. The node has no socket, so
// nothing it answers leaves the process.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/discover/dht_node.h"

namespace {

int64_t g_now = 1700000000;

yt::DhtNode* Node() {
  static yt::DhtNode* node = [] {
    auto* n = new yt::DhtNode();
    n->SetClock([] { return g_now; });
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned char id[20] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    n->Init(fd, -1, id, yt::kDhtVersionTag);
    n->ResetSocket(-1, -1);  // sends fail before any system call
    return n;
  }();
  return node;
}

void Callback(void*, int, const unsigned char*, const void*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 2048 + 3) return 0;
  yt::DhtNode* node = Node();
  // First byte: sender; second: seconds the clock moves on; third: whether a
  // search for the node's own neighbourhood starts.
  struct sockaddr_in from;
  std::memset(&from, 0, sizeof(from));
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0xC0000200u | (data[0] & 0x0F));  // 192.0.2.0/28
  from.sin_port = htons(static_cast<uint16_t>(6881 + (data[0] >> 4)));
  g_now += data[1] % 64;
  if (data[2] == 0xA5) {
    const unsigned char target[20] = {0x43};
    node->Search(target, 9527, AF_INET, nullptr, 0, &Callback, nullptr);
  }
  std::vector<unsigned char> buf(data + 3, data + size);
  buf.push_back(0);
  int64_t sleep = 0;
  node->Step(buf.data(), size - 3, reinterpret_cast<const sockaddr*>(&from), sizeof(from), &sleep,
             &Callback, nullptr);
  if (sleep < 0 || node->StoredHashCount() > yt::kDhtMaxStoredHashes ||
      node->NodeCount(nullptr, nullptr) > 160 * static_cast<int>(yt::kDhtBucketSize))
    abort();
  return 0;
}
