// Memory of the data port under many large "GET tar" bodies at once: every
// connection sends a list of a million short paths, and the process's peak
// resident size is reported. The per-connection cap and the shared budget
// keep it under kBoundMb whatever the number of connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/transfer_fuzz_support.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/proto/transfer.pb.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace {

using fuzz::kTreeB;
// The stated bound on the peak resident size, in MiB.
constexpr long kBoundMb = 320;

long PeakRssMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Sends one whole request and reads the reply to its end.
void OneGet(int port, const std::string* request, size_t* reply_bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) {
    size_t off = 0;
    while (off < request->size()) {
      ssize_t n = send(fd, request->data() + off, request->size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      *reply_bytes += static_cast<size_t>(n);
    }
  }
  close(fd);
}

void BM_ManyLargeGetBodies(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  yt::OsIgnoreSigpipe();
  char tmpl[] = "/tmp/yt_get_memory_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  std::string root = tmpl;

  // A million short paths that do not exist: about 12 MB of list.
  yt::TarGetFileList list;
  for (int i = 0; i < 1000000; i++) list.add_relative_paths("/m/" + std::to_string(i));
  std::string body;
  list.SerializeToString(&body);
  list.Clear();
  // No client tree named: no tree pair is taken, so every request is served
  // at once.
  std::string request =
      "GET tar HTTP/1.1\r\nYaltor-Remote-Tree-Uuid:" + std::string(kTreeB) + "\r\n\r\n" + body;
  body.clear();
  body.shrink_to_fit();

  mkdir((root + "/a").c_str(), 0700);
  mkdir((root + "/b").c_str(), 0700);
  fuzz::TreeAgent agent(root + "/a", root + "/b");
  yt::TransferServer2 server;
  int port = yt::OsGetRandomTcpPort();
  server.Initialize(port, &agent, 0);
  yt::LibEventBase loop;
  loop.RegisterVirtualServer(&server);
  if (loop.Startup() != yt::ERR_SUCCESS) {
    state.SkipWithError("loop did not start");
    return;
  }
  long baseline = PeakRssMb();
  size_t replied = 0;
  for (auto _ : state) {
    std::vector<size_t> bytes(connections, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; i++) clients.emplace_back(OneGet, port, &request, &bytes[i]);
    for (auto& t : clients) t.join();
    for (size_t b : bytes) replied += b;
  }
  loop.Shutdown();
  loop.UnregisterVirtualServer(&server);
  yt::OsDeleteDirectories(root, true);

  long peak = PeakRssMb();
  state.counters["baseline_rss_mb"] = static_cast<double>(baseline);
  state.counters["peak_rss_mb"] = static_cast<double>(peak);
  state.counters["reply_bytes"] = static_cast<double>(replied);
  std::printf("%d connections with a %zu-byte GET body each: peak RSS %ld MiB (bound %ld MiB)\n",
              connections, request.size(), peak, kBoundMb);
  if (peak > kBoundMb) state.SkipWithError("peak RSS above the stated bound");
}
BENCHMARK(BM_ManyLargeGetBodies)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime();

}  // namespace
