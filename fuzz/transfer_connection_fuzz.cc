// The data port's server end fed whole request streams over a socket on
// 127.0.0.1: head, routing, uuid checks, the tree-pair lock, the body and the
// reply, with a tree agent over real folders. After each input the
// connection must have ended, the pair must be free, no in-flight folder may
// be left in the tree, and nothing outside the trees (a folder that tree B
// links to included) may have changed; the client's own tree is never
// written.
//
// Input: the bytes the client sends, then it half-closes and reads the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/transfer_fuzz_support.h"

namespace {

fuzz::Place* place = nullptr;

void Close() { place->Close(); }

// Reads until the server closes. The server's own idle limit (1 s without
// progress, by its clock) ends a connection that stalls; one it never ends
// hangs here and the fuzzer's time-out reports it, so a slow machine only
// makes the wait longer.
void ReadToEnd(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) != 1) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
  }
}

// The connections the server still holds, counted on its loop.
size_t ServerConnections() {
  size_t count = 0;
  if (place->loop.DispatchSync([&count]() {
        count = place->server.ConnectionCount();
        return yt::ERR_SUCCESS;
      }) != yt::ERR_SUCCESS) {
    abort();
  }
  return count;
}

bool InFlightLeft(const std::string& root) {
  for (auto& e : fuzz::Picture(root)) {
    if (e.first.find("/.yttm") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (place == nullptr) {
    place = new fuzz::Place();
    atexit(Close);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(place->port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close early
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  ReadToEnd(fd);
  close(fd);
  // The server forgets a connection in the same step that closes it, and
  // frees the pair and applies what it received before that.
  while (ServerConnections() != 0) usleep(1000);
  if (place->agent->AnyLocked() || InFlightLeft(place->root_b)) abort();
  place->CheckOutside();
  if (fuzz::Picture(place->root_a) != place->a_picture) abort();
  place->ResetTreeB();
  return 0;
}
