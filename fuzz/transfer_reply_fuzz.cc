// The client end of the data port fed arbitrary replies: a peer on
// 127.0.0.1 reads the request and answers with the input, and either a
// "GET tar" unpacks the reply into a folder (which holds a folder link to a
// place outside it) or a download writes it to a target file. Nothing outside
// the folder may change, a download may replace its target only with exactly
// the bytes asked for, and neither a part file nor a user's own file of that
// name may be lost or left behind.
//
// Input: one flag byte (bit 0: download instead of GET), then the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/transfer_fuzz_support.h"
#include "kernel/transfer/updown_task.h"

namespace {

fuzz::Place* place = nullptr;
int listener = -1;
int peer_port = 0;

void Close() {
  place->Close();
  close(listener);
}

void Setup() {
  place = new fuzz::Place();
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener, 4) != 0) {
    abort();
  }
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  peer_port = ntohs(sin.sin_port);
  atexit(Close);
}

// Takes one connection, reads the request to the client's half-close and
// answers with reply.
void Answer(const std::string& reply) {
  int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  char buf[4096];
  while (recv(c, buf, sizeof(buf), 0) > 0) {
  }
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(c);
}

size_t PartFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fuzz::Picture(dir)) {
    if (e.first.find("/.yttm") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (place == nullptr) Setup();
  if (size < 1) return 0;
  const bool download = (data[0] & 1) != 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(peer_port);
  const std::string dir = place->base + "/client";
  yt::OsDeleteDirectories(dir, true);
  if (mkdir(dir.c_str(), 0700) != 0) abort();
  std::thread peer(Answer, reply);
  if (!download) {
    if (symlink(place->outside.c_str(), (dir + "/link").c_str()) != 0) abort();
    std::unique_ptr<yt::IGetTask> get(
        place->server.CreateGetTask(nullptr, 1, "tar", fuzz::kTreeB, uri));
    get->AppendFile("/d.bin", 5);
    get->AppendFile("/link/secret.txt", 6);
    get->Execute(dir);
  } else {
    const std::string target = dir + "/t.bin";
    fuzz::Put(target, "old");
    fuzz::Put(target + yt::kDownloadPartSuffix, "the user's own");
    std::unique_ptr<yt::IDownloadTask> down(
        place->server.CreateDownloadTask(nullptr, -1, "tar", fuzz::kTreeB, uri));
    down->AppendFile("/d.bin", target, 5);
    yt::err_t result = down->Execute();
    std::map<std::string, std::string> after = fuzz::Picture(dir);
    const std::string content = after["/t.bin"];
    if (result == yt::ERR_SUCCESS ? content.size() != 5 + 5 : content != "file:old") abort();
    if (after["/t.bin" + std::string(yt::kDownloadPartSuffix)] != "file:the user's own") abort();
    if (PartFiles(dir) != 0) abort();
  }
  peer.join();
  place->CheckOutside();
  return 0;
}
