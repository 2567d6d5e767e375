// "GET tar" between two processes over loopback, beside a plain TCP copy of
// the same files measured in the same run: 4 files of 512 MiB, and 10,000
// files of 1 KiB. The server is a child process running the data-port
// server on its own event loop; the client is this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>

#include "bench/bench_util.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace {

// Two transfers of one file list are timed against each other. main builds the files under a
// scratch folder, forks the server, then starts a second TransferServer2 in this process, whose
// CreateGetTask makes the client's tasks. For each run Measure calls PlainCopy, then GetTar, both
// writing to the same target folder, and passes the medians back for bench::Report. The uuid below
// ties the two ends together: the client names it in its task and the child's OneTreeAgent
// resolves it to the source root. The server must be up before the first GetTar, which the
// ServerProcess constructor ensures by blocking.
const char kSourceUuid[] = "5f0e2a3c-0000-4000-8000-00000000000a";

// Both transfers work from the same list. PlainCopy joins name straight onto root or target with
// no separator, so the leading slash is needed, and size must equal the real file length because
// the receiver uses it to find the next header.
struct Entry {
  std::string name;  // tree-relative, leading '/'
  int64_t size;
};

// Serves one tree (the source folder) and nothing else.
class OneTreeAgent : public yt::ITreeAgent {
 public:
  explicit OneTreeAgent(const std::string& root) : root_(root) {}
  std::string GetTreeRoot(const std::string& uuid) override {
    return uuid == kSourceUuid ? root_ : std::string();
  }
  // Only sends: nothing is ever received into the tree.
  std::string GetNewTmpPath(const std::string&, yt::OsInFlightFolder*) override {
    return std::string();
  }
  // This and GetTreeUuid are inverses for the one tree: its uuid gives 1 and 1 gives the uuid
  // back. Other uuids give -1, other ids an empty string.
  int32_t GetTreeId(const std::string& uuid) override { return uuid == kSourceUuid ? 1 : -1; }
  int32_t GetSyncId(const std::string&) override { return 1; }
  std::string GetTreeUuid(int32_t id) override { return id == 1 ? kSourceUuid : ""; }
  bool AllowTransfer(int32_t, int32_t, const std::string&) override { return true; }
  // Locks are granted without being recorded, which is why Unlock has nothing to release.
  bool TryLock(int32_t, int32_t) override { return true; }
  void Unlock(int32_t, int32_t) override {}
  std::string GetAlias(const std::string&, const std::string&, const std::string&) override {
    return std::string();
  }
  yt::IPutHandler* NewPutHandler(const std::string&, const std::string&, const std::string&,
                                 bool) override {
    return nullptr;
  }
  yt::IPutHandler* NewUploadHandler(const std::string&, const std::string&) override {
    return nullptr;
  }
  yt::ITaskMonitor* NewTaskMonitor(bool, const std::string&, const std::string&, int32_t,
                                   int64_t) override {
    return nullptr;
  }

 private:
  std::string root_;
};

class CountingHandler : public yt::IGetHandler {
 public:
  // A file is counted even when its sha1 is empty; only the return value tells the two cases
  // apart.
  bool HandleFile(const std::string&, const std::string& sha1) override {
    ++files;
    return !sha1.empty();
  }
  int files = 0;
};

// The data-port server in a child process; killed by Stop.
class ServerProcess {
 public:
  // Returns in the parent only once the child's loop has started. The child sends one byte through
  // the pipe after Startup; if it exits earlier, its write end closes, read gives 0 and the parent
  // dies with a message.
  ServerProcess(const std::string& root, int port) {
    int ready[2];
    if (pipe(ready) != 0) bench::Die("pipe");
    pid_ = fork();
    if (pid_ < 0) bench::Die("fork");
    if (pid_ == 0) {
      close(ready[0]);
      OneTreeAgent agent(root);
      yt::TransferServer2 server;
      yt::LibEventBase loop;
      server.Initialize(port, &agent, 0);
      loop.RegisterVirtualServer(&server);
      if (loop.Startup() != yt::ERR_SUCCESS) _exit(2);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(3);
      // The child must not leave this block: agent, server and loop live on its stack, and
      // returning would let it carry on with main as a second client.
      for (;;) pause();
    }
    // The parent drops its own write end first; while it stayed open, read could not see end of
    // file from a child that died.
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) bench::Die("server process did not start");
    close(ready[0]);
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// The timer covers creating the task, listing the files, running it and destroying it, as the
// unique_ptr ends inside the lambda. Clearing the target stays outside.
double GetTar(yt::TransferServer2* client, int port, const std::vector<Entry>& files,
              const std::string& target) {
  bench::Scratch::Run("rm -rf '" + target + "'");
  bench::MakeDir(target);
  CountingHandler handler;
  std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  double t = bench::Time([&] {
    std::unique_ptr<yt::IGetTask> task(client->CreateGetTask(nullptr, -1, "tar", kSourceUuid, uri));
    task->SetGetHandler(&handler);
    for (const Entry& e : files) task->AppendFile(e.name, e.size);
    if (task->Execute(target) != yt::ERR_SUCCESS) bench::Die("GET tar failed");
  });
  if (handler.files != static_cast<int>(files.size())) bench::Die("GET tar missed files");
  return t;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE.
bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the peer closes before size bytes have come, so a cut-off header is not taken
// for a whole one.
bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The reference: a child reads each file and sends its name, size and bytes
// over one TCP connection; this process writes them into target. 1 MiB
// blocks both ways.
double PlainCopy(const std::string& root, const std::vector<Entry>& files,
                 const std::string& target) {
  bench::Scratch::Run("rm -rf '" + target + "'");
  bench::MakeDir(target);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  // sin carries port 0, so bind picks a free port and getsockname writes it back into sin, which
  // the forked child then uses to connect. Listening before the fork lets that connect succeed
  // even before accept4 is reached.
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    bench::Die("listen");
  }
  std::vector<char> buf(1 << 20);
  double t = bench::Time([&] {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) _exit(2);
      for (const Entry& e : files) {
        // Each file goes out as a 4-byte name length, the name, an 8-byte size and the bytes,
        // integers in host byte order. "/big0.bin" has 9 characters, so its header is 4 + 9 + 8 =
        // 21 bytes.
        uint32_t n = static_cast<uint32_t>(e.name.size());
        int in = open((root + e.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || !SendAll(fd, &n, 4) || !SendAll(fd, e.name.data(), n) ||
            !SendAll(fd, &e.size, 8)) {
          _exit(3);
        }
        for (;;) {
          ssize_t got = read(in, buf.data(), buf.size());
          if (got < 0) _exit(4);
          if (got == 0) break;
          if (!SendAll(fd, buf.data(), static_cast<size_t>(got))) _exit(5);
        }
        close(in);
      }
      close(fd);
      // Ends the child here; returning would take it on through main, where its copy of
      // ServerProcess would kill the server.
      _exit(0);
    }
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) bench::Die("accept");
    std::string made;
    for (size_t i = 0; i < files.size(); ++i) {
      uint32_t n = 0;
      int64_t size = 0;
      std::string name;
      if (!RecvAll(fd, &n, 4) || n > 4096) bench::Die("copy: name length");
      name.resize(n);
      if (!RecvAll(fd, &name[0], n) || !RecvAll(fd, &size, 8)) bench::Die("copy: head");
      std::string path = target + name;
      std::string dir = path.substr(0, path.rfind('/'));
      // Files come grouped by folder, so remembering the last one makes 10 mkdir calls for the
      // small set, not 10,000. For "/folder3/file7" dir is target + "/folder3"; for the large
      // files it is target itself, where mkdir fails harmlessly because the folder exists.
      if (dir != made) {
        mkdir(dir.c_str(), 0700);
        made = dir;
      }
      int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) bench::Die("copy: create " + path);
      while (size > 0) {
        // Never asks for more than the file still lacks, otherwise the read would swallow the next
        // file's header.
        ssize_t got = recv(fd, buf.data(), std::min<int64_t>(size, buf.size()), 0);
        if (got <= 0) bench::Die("copy: data");
        if (write(out, buf.data(), static_cast<size_t>(got)) != got) bench::Die("copy: write");
        size -= got;
      }
      close(out);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::Die("copy: sender failed");
  });
  close(lfd);
  return t;
}

int g_runs = 3;

void Measure(yt::TransferServer2* client, int port, const std::string& root,
             const std::vector<Entry>& files, const std::string& target, double* ours,
             double* ref) {
  std::vector<double> a, r;
  for (int run = 0; run < g_runs; ++run) {
    r.push_back(PlainCopy(root, files, target));
    a.push_back(GetTar(client, port, files, target));
    // Each run's pair, for the spread a shared machine gives.
    printf("  run %d: GET %.3f s, copy %.3f s (x%.2f)\n", run + 1, a.back(), r.back(),
           a.back() / r.back());
    fflush(stdout);
  }
  // Each list is sorted on its own, so the two medians can come from different runs. Index size /
  // 2 is the middle of 3 values and the upper middle of 4.
  std::sort(a.begin(), a.end());
  std::sort(r.begin(), r.end());
  *ours = a[a.size() / 2];
  *ref = r[r.size() / 2];
}

}  // namespace

// Options, for profiling one part: --large or --small runs only that data
// set, --runs N measures N times (the median is printed).
int main(int argc, char** argv) {
  bool run_large = true, run_small = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--large") {
      run_small = false;
    } else if (arg == "--small") {
      run_large = false;
    } else if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which max raises to 1, so the median always
      // has a value.
      g_runs = std::max(1, atoi(argv[++i]));
    } else {
      bench::Die("usage: transfer_speed [--large | --small] [--runs N]");
    }
  }
  yt::OsIgnoreSigpipe();
  bench::Scratch scratch;
  std::string root = scratch.path() + "/source";
  std::string target = scratch.path() + "/target";
  bench::MakeDir(root);
  std::vector<Entry> large, small;
  for (int i = 0; run_large && i < 4; ++i) {
    large.push_back({"/big" + std::to_string(i) + ".bin", int64_t{512} << 20});
    bench::MakeFile(root + large.back().name, size_t{512} << 20, 200 + i);
  }
  for (int d = 0; run_small && d < 10; ++d) {
    bench::MakeDir(root + "/folder" + std::to_string(d));
    for (int f = 0; f < 1000; ++f) {
      small.push_back({"/folder" + std::to_string(d) + "/file" + std::to_string(f), 1024});
      bench::MakeFile(root + small.back().name, 1024, d * 1000 + f);
    }
  }
  bench::Warm(root);

  int port = yt::OsGetRandomTcpPort();
  ServerProcess server(root, port);
  // The client side needs a server object of its own for its task factory.
  OneTreeAgent client_agent(target);
  yt::TransferServer2 client;
  yt::LibEventBase loop;
  client.Initialize(yt::OsGetRandomTcpPort(), &client_agent, 0);
  loop.RegisterVirtualServer(&client);
  if (loop.Startup() != yt::ERR_SUCCESS) bench::Die("client loop");

  double ours = 0, ref = 0;
  // Decimal megabytes: 2147.48 in all, so 1000 MB/s means finishing within about 2.15 s. The
  // second condition, ref / ours >= 0.5, lets GET take at most twice the copy's time.
  double mb = 4.0 * 512 * 1048576 / 1e6;
  if (run_large) Measure(&client, port, root, large, target, &ours, &ref);
  if (run_large) bench::Report("GET tar, 4 x 512 MiB, two processes", ours, bench::Rate(mb, ours, "MB/s"),
                "plain TCP copy over loopback " + bench::Rate(mb, ref, "MB/s"), ref,
                ">= 1 GB/s and >= 0.5 of copy", mb / ours >= 1000 && ref / ours >= 0.5);
  // Overwrites ours and ref, already reported for the large set. The target of 40,000 files/s
  // means 10,000 files in 0.25 s or less.
  if (run_small) Measure(&client, port, root, small, target, &ours, &ref);
  if (run_small) bench::Report("GET tar, 10,000 x 1 KiB, two processes", ours,
                bench::Rate(10000, ours, "files/s"), "plain TCP copy, same files", ref,
                ">= 40,000 files/s", 10000 / ours >= 40000);

  // The client is taken off the loop while both still exist. Locals then go in reverse order, so
  // the server child is killed and reaped before scratch is destroyed.
  loop.Shutdown();
  loop.UnregisterVirtualServer(&client);
  return 0;
}
