// Memory of the route port under peers that send frames and never finish
// their message: ZeroMQ keeps every such frame until the connection ends.
// Each peer (from an address of its own, so that the per-address cap does
// not turn it away) finishes the ZeroMQ handshake and then streams 15 MiB
// frames (under the frame cap), each announcing more to come, as fast as
// the route takes them. The process's peak resident size is reported beside
// the bound: the resident size at start plus the route guard's memory
// budget plus 64 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/config.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/route_guard.h"
#include "kernel/worker/router.h"

namespace {

constexpr uint64_t kFrame = uint64_t{15} << 20;
// Frames each peer tries to leave unfinished: far beyond the budget.
constexpr int kFramesPerPeer = 30;

long PeakRssMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// One peer at 127.0.0.<host>: handshake, then unfinished frames until the
// route ends the connection. Adds what was sent to *sent.
void Flood(int host, int port, std::atomic<uint64_t>* sent) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return;
  }
  std::string greeting("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00NULL", 16);
  greeting.resize(64, '\0');
  const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28);
  std::string out = greeting + std::string("\x04", 1) + static_cast<char>(body.size()) + body;
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  const std::string chunk(1 << 20, 'm');
  for (int i = 0; i < kFramesPerPeer; ++i) {
    std::string head(1, '\x03');
    for (int b = 7; b >= 0; --b) head.push_back(static_cast<char>((kFrame >> (8 * b)) & 0xff));
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) break;
    bool ok = true;
    for (uint64_t left = kFrame; left > 0 && ok;) {
      ssize_t n = send(fd, chunk.data(), left < chunk.size() ? left : chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) ok = false; else left -= static_cast<uint64_t>(n), *sent += static_cast<uint64_t>(n);
    }
    if (!ok) break;
  }
  close(fd);
}

void BM_UnfinishedMessagesOnTheRoute(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  yt::OsIgnoreSigpipe();
  yt::InitZmqContext();
  yt::Config::SetDeviceUuid("00000000-0000-4000-8000-0000000000bb");
  const int port = yt::OsGetRandomTcpPort();
  yt::Config::SetRoutePort(port);
  yt::ZmqSocket exit_socket(yt::GetZmqContext(), yt::ZmqSocket::PUB, 0);
  exit_socket.Bind("inproc://exit");
  const long baseline = PeakRssMb();
  std::atomic<uint64_t> sent{0};
  {
    yt::Router router;
    if (router.Startup() != yt::ERR_SUCCESS) {
      state.SkipWithError("router did not start");
      return;
    }
    for (auto _ : state) {
      std::vector<std::thread> flood;
      for (int i = 0; i < peers; ++i) flood.emplace_back(Flood, 2 + i, port, &sent);
      for (auto& t : flood) t.join();
    }
    // The router's subscription may not have reached the publisher yet: the
    // exit is sent again until the router has ended.
    std::atomic<bool> ended{false};
    std::thread nudge([&]() {
      while (!ended) {
        yt::ZmqMsg bye;
        bye.SendTo(&exit_socket, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    router.Shutdown();
    ended = true;
    nudge.join();
  }
  const long peak = PeakRssMb();
  const yt::RouteGuard::Limits limits = yt::RouteGuard::GetLimits();
  const long bound = baseline + static_cast<long>(limits.memory_budget >> 20) + 64;
  state.counters["baseline_rss_mb"] = static_cast<double>(baseline);
  state.counters["peak_rss_mb"] = static_cast<double>(peak);
  state.counters["sent_mb"] = static_cast<double>(sent.load() >> 20);
  std::printf("%d peers tried %d MiB of unfinished frames each, %llu MiB sent: peak RSS %ld MiB "
              "(bound %ld MiB)\n",
              peers, static_cast<int>((kFrame >> 20) * kFramesPerPeer),
              static_cast<unsigned long long>(sent.load() >> 20), peak, bound);
  if (peak > bound) state.SkipWithError("peak RSS above the stated bound");
}
// One run per process: a second router in the same process does not end.
BENCHMARK(BM_UnfinishedMessagesOnTheRoute)->Arg(4)->Iterations(1)->UseRealTime();

}  // namespace
