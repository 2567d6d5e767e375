// Two kernels, each in the test-only host as its own process on 127.0.0.1,
// sync a folder of many small files spread over folders, then a few large
// files, after the first has indexed them; then one of the small files is
// rewritten after a pause, again and again, and each edit is timed from save
// to arrival. Every file holds random bytes of its own, as user files do, so
// nothing can be saved by finding equal content. Prints files/s and MB/s
// (timed from the join, and from the moment b's folder of the sync is made,
// when the data can start to move), the first edit's latency on its own and
// the edit latency p50/p95, and per kernel its peak RSS and the CPU seconds
// of each phase beside the phase's wall time. Each data set is also moved
// once by plain tools in the same run, as a reference: the small files
// through tar over 127.0.0.1, the large ones by one copy over 127.0.0.1.
//
// Last, a folder of many small files and one large file is moved at once
// into a folder the two kernels already sync, as a user drops a folder in:
// once while both sides sync, once into a device that does not sync back
// (its syncs of the pair only run at the user's word), as the reference.
// Each prints the total time until every file is in place, the longest gap
// in which nothing was placed (no new file in place and no byte of a file
// under way arrived), the longest in which no new file came into place,
// and the refusals between the two sides in the kernels' logs meanwhile.
//
//   two_kernels_sync [--files N] [--folders N] [--large N] [--large-mib N]
//                    [--edits N] [--moved N] [--moved-mib N] [--dir DIR]
//                    [--host PROGRAM] [--keep]
//
// --files 0, --large 0 or --moved 0 leaves that data set out; --edits 0 the
// edits.
// --host starts another program in place of the kernel host (with the same
// arguments), such as a script that runs the host under a profiler.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/host/host_process.h"

using yt::kernel_test::HostProcess;
using yt::kernel_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

const char kAccount[] = "bench-account-Pass";

const char kUsage[] =
    "usage: two_kernels_sync [--files N] [--folders N] [--large N] [--large-mib N]\n"
    "                        [--edits N] [--moved N] [--moved-mib N] [--dir DIR]\n"
    "                        [--host PROGRAM] [--keep]\n"
    "  --files N      small files of 1 KiB (default 100000; 0 leaves them out)\n"
    "  --folders N    folders the small files are spread over (default 1000)\n"
    "  --large N      large files (default 4; 0 leaves them out)\n"
    "  --large-mib N  size of each large file in MiB (default 512)\n"
    "  --edits N      small-file rewrites timed from save to arrival (default 20)\n"
    "  --moved N      small files moved at once into a synced folder (default 20000;\n"
    "                 0 leaves them out), over --folders folders\n"
    "  --moved-mib N  size in MiB of the one large file moved in with them (default 1024)\n"
    "  --dir DIR      where the folders are made (default /tmp)\n"
    "  --host PROGRAM starts PROGRAM in place of the kernel host\n"
    "  --keep         leaves the folders and the kernels' logs in place at the end\n";

// The pause before each edit: the previous one has settled on both sides,
// so each is one change on its own.
constexpr int kEditGapMs = 3000;
// How long the watcher holds a change before it is sent (the monitor's
// flush delay), which every edit's arrival includes.
constexpr int kWatcherDelayMs = 2000;

// Random bytes, fast and never repeating within a run.
class Noise {
 public:
  explicit Noise(uint64_t seed) : a_(seed | 1), b_(seed * 0x9e3779b97f4a7c15ULL + 7) {}
  uint64_t Next() {
    uint64_t x = a_, y = b_;
    a_ = y;
    x ^= x << 23;
    b_ = x ^ y ^ (x >> 17) ^ (y >> 26);
    return b_ + y;
  }
  void Fill(char* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = Next();
      memcpy(out + i, &v, 8);
    }
    uint64_t v = Next();
    memcpy(out + i, &v, n - i);
  }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    Fill(&s[0], n);
    return s;
  }

 private:
  uint64_t a_, b_;
};

struct Kernel {
  std::string name, home, root;
  double idle_start_mib = 0;  // RSS once settled after its start
  int32_t route = 0;
  int32_t sync = -1, tree = -1;
  std::string sync_uuid;
  std::unique_ptr<HostProcess> host;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Counts the files of a source tree as they arrive in a copy of it. A
// folder of the copy that already holds all of its source's files is not
// read again: re-reading 100,000 files every poll would take a core, and the
// folders' locks, from the kernel writing into them, and slow what is timed.
class ArrivalCount {
 public:
  explicit ArrivalCount(const std::string& source) { Scan(source, "", &want_); }

  // Regular files of the source and their total size (entries named with a
  // leading dot, as the kernel's own are, left out).
  void Source(int64_t* files, int64_t* bytes) const {
    *files = 0;
    *bytes = 0;
    for (const auto& folder : want_) {
      *files += folder.second.files;
      *bytes += folder.second.bytes;
    }
  }

  // Files and bytes under root, in the folders the source has.
  void Count(const std::string& root, int64_t* files, int64_t* bytes) {
    *files = 0;
    *bytes = 0;
    for (const auto& folder : want_) {
      Tally now;
      auto done = done_.find(folder.first);
      if (done != done_.end()) {
        now = done->second;
      } else {
        ReadFolder(root + folder.first, nullptr, &now);
        if (now.files >= folder.second.files && now.bytes >= folder.second.bytes) {
          done_[folder.first] = now;
        }
      }
      *files += now.files;
      *bytes += now.bytes;
    }
  }

 private:
  struct Tally {
    int64_t files = 0;
    int64_t bytes = 0;
  };

  // The regular files directly in dir (entries named with a leading dot
  // left out) into *tally, its folders' names into *folders.
  static void ReadFolder(const std::string& dir, std::vector<std::string>* folders,
                         Tally* tally) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (folders != nullptr) folders->push_back(e->d_name);
      } else if (S_ISREG(st.st_mode)) {
        ++tally->files;
        tally->bytes += st.st_size;
      }
    }
    closedir(d);
  }

  static void Scan(const std::string& root, const std::string& rel,
                   std::map<std::string, Tally>* out) {
    std::vector<std::string> folders;
    ReadFolder(root + rel, &folders, &(*out)[rel]);
    for (const std::string& f : folders) Scan(root, rel + "/" + f, out);
  }

  std::map<std::string, Tally> want_;
  std::map<std::string, Tally> done_;
};

bool Start(Kernel* k, const std::string& base, const std::string& name) {
  k->name = name;
  k->home = base + "/" + name + "-home";
  k->root = base + "/" + name + "-folder";
  mkdir(k->root.c_str(), 0700);
  k->route = HostProcess::FreeHostPort(true);
  int32_t data = HostProcess::FreeHostPort(true);
  k->host.reset(new HostProcess(k->home, kAccount,
                                {"--route-port", std::to_string(k->route), "--data-port",
                                 std::to_string(data)},
                                base + "/" + name + ".log"));
  std::string ready = k->host->ReadLine();
  HostProcess::Ready r;
  if (!HostProcess::ParseReady(ready, &r)) {
    fprintf(stderr, "%s did not start: %s\n", name.c_str(), ready.c_str());
    return false;
  }
  k->route = r.route;
  return true;
}

// Words of an "ok a b" answer.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Rows the kernel holds for its tree (an empty tree has none); -1 when it
// does not answer.
int64_t IndexedRows(Kernel* k, const std::string& tree_uuid) {
  std::vector<std::string> w = Words(k->host->Ask("file-count " + tree_uuid));
  if (w.size() != 2 || w[0] != "ok") return -1;
  return atoll(w[1].c_str());
}

// Whether a refresh of the kernel's tree runs now.
bool Scanning(Kernel* k) {
  for (const std::string& w : Words(k->host->Ask("tree-status " + std::to_string(k->tree)))) {
    if (w == "scanning") return true;
  }
  return false;
}

// Whether the kernel's status of its tree shows nothing left to do.
bool ReportsDone(Kernel* k) {
  return Words(k->host->Ask("tree-status " + std::to_string(k->tree))) ==
         std::vector<std::string>{"ok", "0", "0", "0", "0"};
}

std::string TreeUuid(Kernel* k) {
  for (const std::string& row : Words(k->host->Ask("trees " + std::to_string(k->sync)))) {
    if (atoi(row.c_str()) == k->tree) {
      size_t a = row.find(':');
      return row.substr(a + 1, row.find(':', a + 1) - a - 1);
    }
  }
  return "";
}

// A makes a sync of a.root and waits until every entry is indexed; returns
// the seconds it took.
double CreateAndIndex(Kernel* a, int64_t entries) {
  std::vector<std::string> w = Words(a->host->Ask("create-sync bench"));
  a->sync = atoi(w.at(1).c_str());
  a->sync_uuid = w.at(2);
  auto t0 = Clock::now();
  w = Words(a->host->Ask("create-tree " + std::to_string(a->sync) + " " + a->root));
  a->tree = atoi(w.at(1).c_str());
  a->host->Ask("add-favorite " + std::to_string(a->tree) + " /");
  std::string uuid = TreeUuid(a);
  // The rows are counted only while no refresh runs: a count reads every
  // row, and one every 100 ms would hold the index back by more the larger
  // the tree grows.
  WaitUntil([&] { return !Scanning(a) && IndexedRows(a, uuid) >= entries; },
            std::chrono::seconds(3600));
  return Seconds(t0);
}

// Returns when b's folder of the sync was made: from then on the data moves
// (before, the devices meet and b's user-interface list of syncs shows the
// new sync). The list is looked at every 10 ms: the desktop is told of a
// change to it and reads it at once, so a coarser poll would time the
// benchmark, not the kernel.
Clock::time_point Join(Kernel* a, Kernel* b, const std::string& sync_uuid) {
  b->host->Ask("add-device 127.0.0.1 " + std::to_string(a->route));
  a->host->Ask("add-device 127.0.0.1 " + std::to_string(b->route));
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  for (;;) {
    for (const std::string& s : Words(b->host->Ask("syncs"))) {
      if (s.find(":" + sync_uuid + ":") != std::string::npos) b->sync = atoi(s.c_str());
    }
    if (b->sync > 0 || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Clock::time_point made = Clock::now();
  std::vector<std::string> w =
      Words(b->host->Ask("create-tree " + std::to_string(b->sync) + " " + b->root));
  b->tree = atoi(w.at(1).c_str());
  b->host->Ask("add-favorite " + std::to_string(b->tree) + " /");
  return made;
}

// Peak and current RSS (MiB) and CPU seconds of a process.
void Usage(pid_t pid, double* rss_mib, double* now_mib, double* cpu_s) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  *rss_mib = 0;
  *now_mib = 0;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) *rss_mib = atof(line.c_str() + 6) / 1024.0;
    if (line.compare(0, 6, "VmRSS:") == 0) *now_mib = atof(line.c_str() + 6) / 1024.0;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  std::string x;
  while (rest >> x) f.push_back(x);
  long tick = sysconf(_SC_CLK_TCK);
  *cpu_s = f.size() > 12 ? (atof(f[11].c_str()) + atof(f[12].c_str())) / tick : 0;
}

double CpuSeconds(Kernel* k) {
  double rss, now, cpu;
  Usage(k->host->pid(), &rss, &now, &cpu);
  return cpu;
}

// CPU seconds each kernel spends between its construction and Print.
class Phase {
 public:
  Phase(Kernel* a, Kernel* b) : a_(a), b_(b), t0_(Clock::now()) {
    a0_ = CpuSeconds(a);
    b0_ = CpuSeconds(b);
  }
  double Wall() const { return Seconds(t0_); }
  void Print(const char* what) const {
    printf("  %-10s wall %.2f s, CPU %s %.2f s, %s %.2f s\n", what, Wall(), a_->name.c_str(),
           CpuSeconds(a_) - a0_, b_->name.c_str(), CpuSeconds(b_) - b0_);
  }

 private:
  Kernel* a_;
  Kernel* b_;
  Clock::time_point t0_;
  double a0_ = 0, b0_ = 0;
};

// RSS now of a kernel, MiB.
double RssNow(Kernel* k) {
  double peak, now, cpu;
  Usage(k->host->pid(), &peak, &now, &cpu);
  return now;
}

// Waits until the kernel has settled: under 2% of a core over two seconds
// (two minutes at most).
void WaitIdle(Kernel* k) {
  auto limit = Clock::now() + std::chrono::seconds(120);
  double before = CpuSeconds(k);
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double after = CpuSeconds(k);
    if (after - before < 0.04) return;
    before = after;
  }
}

void Report(Kernel* a, Kernel* b) {
  for (Kernel* k : {a, b}) {
    double rss, now, cpu;
    Usage(k->host->pid(), &rss, &now, &cpu);
    printf("  kernel %s: peak RSS %.1f MiB, RSS now %.1f MiB, CPU %.2f s in all\n",
           k->name.c_str(), rss, now, cpu);
  }
  double settled[2];
  for (int i = 0; i < 2; ++i) {
    Kernel* k = i == 0 ? a : b;
    WaitIdle(k);
    settled[i] = RssNow(k);
  }
  // The kernel hands back what work outside a busy period left at its
  // two-minute housekeeping tick.
  std::this_thread::sleep_for(std::chrono::seconds(125));
  for (int i = 0; i < 2; ++i) {
    Kernel* k = i == 0 ? a : b;
    printf("  kernel %s idle RSS: %.1f MiB after its start, %.1f MiB once settled after the work, "
           "%.1f MiB 125 s later\n",
           k->name.c_str(), k->idle_start_mib, settled[i], RssNow(k));
  }
}

// The time of day as the kernel host's log lines give it (local time, ms).
std::string WallClockText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char text[32];
  snprintf(text, sizeof(text), "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
           ts.tv_nsec / 1000000);
  return text;
}

// The value at fraction p of sorted values (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
  size_t rank = static_cast<size_t>(std::ceil(p * sorted.size()));
  return sorted[rank == 0 ? 0 : rank - 1];
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run: the data set is made by fill() in a's folder; a indexes it, b
// joins and receives it all. Then, when edited names a file of the set, it
// is rewritten edits times. Gives the files/s from the join.
double Run(const std::string& base, const char* what, int64_t entries, int64_t files,
         const std::function<void(const std::string&)>& fill, const std::string& edited,
         int64_t edits) {
  Kernel a, b;
  if (!Start(&a, base, std::string(what) + "-a") || !Start(&b, base, std::string(what) + "-b")) {
    exit(1);
  }
  fill(a.root);
  // The data set is written out before any timing starts, as files a user
  // has had for a while are: otherwise the disk is still busy with it while
  // both kernels work, and every fsync they make waits behind it.
  sync();
  ArrivalCount arrived(a.root);
  int64_t n = 0, bytes = 0;
  arrived.Source(&n, &bytes);
  printf("%s: %lld files, %.1f MiB\n", what, static_cast<long long>(n), bytes / 1048576.0);
  for (Kernel* k : {&a, &b}) {
    WaitIdle(k);
    k->idle_start_mib = RssNow(k);
  }
  {
    Phase index(&a, &b);
    CreateAndIndex(&a, entries);
    index.Print("index");
  }
  WaitIdle(&a);
  printf("  kernel %s idle RSS: %.1f MiB before the index, %.1f MiB after it\n", a.name.c_str(),
         a.idle_start_mib, RssNow(&a));
  Phase sync(&a, &b);
  const Clock::time_point folder_made = Join(&a, &b, a.sync_uuid);
  // The phase before data moves: from the join until the first file of the
  // set stands in place on the receiver (folders alone do not count).
  for (;;) {
    int64_t got = 0, got_bytes = 0;
    arrived.Count(b.root, &got, &got_bytes);
    if (got > 0 || sync.Wall() > 3600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double first_s = sync.Wall();
  sync.Print("before data");
  WaitUntil([&] {
    int64_t got = 0, got_bytes = 0;
    arrived.Count(b.root, &got, &got_bytes);
    return got >= files && got_bytes >= bytes;
  }, std::chrono::seconds(3600));
  double sync_s = sync.Wall();
  const double folder_s = Seconds(folder_made);
  sync.Print("sync");
  printf("  from the join: %.0f files/s, %.1f MB/s; first file in place after %.2f s\n",
         files / sync_s, bytes / 1e6 / sync_s, first_s);
  printf("  from b's folder made (%.2f s after the join): %.0f files/s, %.1f MB/s\n",
         sync_s - folder_s, files / folder_s, bytes / 1e6 / folder_s);
  if (!edited.empty() && edits > 0) {
    // The first edit is made once both sides report the sync over (nothing
    // to index, fetch, send or settle), as a user would see it, not while
    // they still tell of work left.
    auto t_done = Clock::now();
    const bool done = WaitUntil([&] { return ReportsDone(&a) && ReportsDone(&b); },
                                std::chrono::seconds(600));
    printf("  both sides report the sync %s %.2f s after the last file was in place\n",
           done ? "over" : "still busy", Seconds(t_done));
    Noise noise(0x5eed0000 + static_cast<uint64_t>(edits));
    std::vector<double> lat;
    Phase phase(&a, &b);
    double paused = 0;
    for (int64_t i = 0; i < edits; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kEditGapMs));
      paused += kEditGapMs / 1000.0;
      std::string text = noise.Bytes(1024);
      auto e0 = Clock::now();
      std::string saved_at = WallClockText();
      std::ofstream(a.root + edited, std::ios::trunc | std::ios::binary) << text;
      // Looked for every 10 ms: arrival is timed to that, not to a coarser poll.
      bool arrived = false;
      while (!(arrived = ReadAll(b.root + edited) == text) &&
             Clock::now() - e0 < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      lat.push_back(arrived ? Seconds(e0) : 120.0);
      // The save's wall-clock time finds the edit in the kernels' logs.
      printf("    edit %lld saved at %s, arrived after %.2f s\n", static_cast<long long>(i),
             saved_at.c_str(), lat.back());
      if (!arrived) printf("  edit %lld did not arrive in 120 s\n", static_cast<long long>(i));
    }
    // The first edit meets whatever the sync left behind on both sides:
    // its own figure, apart from the others.
    printf("  first edit after the sync: arrived after %.2f s (the watcher holds a change "
           "%.1f s)\n", lat.front(), kWatcherDelayMs / 1000.0);
    std::sort(lat.begin(), lat.end());
    phase.Print("edits");
    printf("  %lld edits of %s, each after %.1f s (%.0f s of the wall time): arrival p50 %.2f s, "
           "p95 %.2f s\n",
           static_cast<long long>(edits), edited.c_str(), kEditGapMs / 1000.0, paused,
           Percentile(lat, 0.50), Percentile(lat, 0.95));
  }
  Report(&a, &b);
  a.host->Quit();
  b.host->Quit();
  return files / sync_s;
}

// The reference for the small files: the whole folder src, just written and
// so in the page cache, packed by one tar, sent over a connection on
// 127.0.0.1 and unpacked into dst by another tar. Prints files/s beside the
// sync's own figure; false when a step fails.
bool TarReference(const std::string& src, const std::string& dst, int64_t files,
                  double sync_files_s) {
  if (mkdir(dst.c_str(), 0700) != 0) return false;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int client = -1, server = -1;
  bool ok = listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            (client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
            connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            (server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  // One tar reads the socket as its input, the other writes it as its
  // output; each gets its end as stdin or stdout, nothing else.
  auto spawn = [](const std::vector<std::string>& args, int fd, int as) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, as);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  auto t0 = Clock::now();
  pid_t unpack = ok ? spawn({"tar", "-C", dst, "-xf", "-"}, server, 0) : -1;
  pid_t pack = ok ? spawn({"tar", "-C", src, "-cf", "-", "."}, client, 1) : -1;
  for (int fd : {listener, client, server}) {
    if (fd >= 0) close(fd);
  }
  for (pid_t pid : {pack, unpack}) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok) {
    printf("  reference, the same files through tar over 127.0.0.1 to disk: %.0f files/s "
           "(%.2f s); the sync from the join made %.2fx of it\n",
           files / s, s, sync_files_s / (files / s));
  }
  return ok;
}

// The reference for the large files: each file of src, just written and so
// in the page cache, sent over a connection on 127.0.0.1 by one thread and
// written to a file of its own in dst by another, one file after the
// other. Prints MB/s; false when a step fails.
bool LoopbackCopy(const std::string& src, const std::string& dst) {
  mkdir(dst.c_str(), 0700);
  std::vector<std::string> names;
  if (DIR* d = opendir(src.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    return false;
  }
  int64_t total = 0;
  bool ok = true;
  auto t0 = Clock::now();
  for (const std::string& name : names) {
    int in = open((src + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    int out = open((dst + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (in < 0 || out < 0 || client < 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ok = false;
    }
    int server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (server < 0) ok = false;
    std::thread sender([&] {
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while (ok && (n = read(in, buf.data(), buf.size())) > 0) {
        for (ssize_t at = 0; at < n;) {
          ssize_t w = send(client, buf.data() + at, n - at, MSG_NOSIGNAL);
          if (w <= 0) return;
          at += w;
        }
      }
      shutdown(client, SHUT_WR);
    });
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while (server >= 0 && (n = recv(server, buf.data(), buf.size(), 0)) > 0) {
      if (write(out, buf.data(), n) != n) {
        ok = false;
        break;
      }
      total += n;
    }
    sender.join();
    for (int fd : {in, out, client, server}) {
      if (fd >= 0) close(fd);
    }
    if (!ok) break;
  }
  close(listener);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok) {
    printf("  reference, the same files copied from the page cache over 127.0.0.1 to disk: "
           "%.1f MB/s\n", total / 1e6 / s);
  }
  return ok;
}

// Lines of the log file at path past offset that hold each of words; the
// offset moves to the end of what was read.
std::vector<int64_t> CountInLog(const std::string& path, const std::vector<std::string>& words,
                                std::streamoff* offset) {
  std::vector<int64_t> n(words.size(), 0);
  std::ifstream in(path, std::ios::binary);
  in.seekg(*offset);
  std::string line;
  while (std::getline(in, line)) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (line.find(words[i]) != std::string::npos) ++n[i];
    }
  }
  in.clear();
  in.seekg(0, std::ios::end);
  *offset = in.tellg();
  return n;
}

// Small files of 1 KiB of random bytes, spread over folders f0.. of root.
void FillSmall(const std::string& root, int64_t files, int64_t folders, uint64_t seed) {
  Noise noise(seed);
  std::vector<char> data(1024);
  for (int64_t f = 0; f < folders; ++f) {
    std::string d = root + "/f" + std::to_string(f);
    mkdir(d.c_str(), 0700);
    for (int64_t i = f; i < files; i += folders) {
      noise.Fill(data.data(), data.size());
      FILE* out = fopen((d + "/" + std::to_string(i) + ".dat").c_str(), "wb");
      if (out == nullptr || fwrite(data.data(), 1, data.size(), out) != data.size()) exit(1);
      fclose(out);
    }
  }
}

// A file of mib MiB of random bytes.
void FillLarge(const std::string& path, int64_t mib, uint64_t seed) {
  Noise noise(seed);
  std::vector<char> chunk(1 << 20);
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) exit(1);
  for (int64_t m = 0; m < mib; ++m) {
    noise.Fill(chunk.data(), chunk.size());
    if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) exit(1);
  }
  fclose(out);
}

// Bytes of the regular files in the kernel's in-flight folders at root
// (".yttm" and five digits): what arrives of files not yet in place.
int64_t BytesInFlight(const std::string& root) {
  std::function<int64_t(int)> sum = [&](int dir_fd) -> int64_t {
    DIR* d = fdopendir(dir_fd);
    if (d == nullptr) {
      close(dir_fd);
      return 0;
    }
    int64_t bytes = 0;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        bytes += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) bytes += sum(fd);
      }
    }
    closedir(d);
    return bytes;
  };
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return 0;
  int64_t bytes = 0;
  while (dirent* e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n != 10 || strncmp(e->d_name, ".yttm", 5) != 0 ||
        strspn(e->d_name + 5, "0123456789") != 5) {
      continue;
    }
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) bytes += sum(fd);
  }
  closedir(d);
  return bytes;
}

// The longest time between two moments of progress, and where it began.
struct Gap {
  double s = 0;           // its length
  double at_s = 0;        // when it began, from the move
  int64_t files = 0;      // files in place when it began
};

// What the moved-in run measured.
struct MovedResult {
  bool ok = false;
  double total_s = 0;      // from the move until every file is in place on b
  double first_s = 0;      // from the move until the first file is in place
  // The longest time in which nothing was placed: no file came into place
  // and no byte of one under way arrived.
  Gap gap;
  // The longest time in which no new file came into place (bytes of a long
  // one may have been arriving all along).
  Gap file_gap;
};

// Two kernels sync an empty folder; then a folder of files small files over
// folders folders and one file of large_mib MiB, made beforehand beside a's
// folder, is moved into it at once. With one_way, b's syncs of the pair run
// only at the user's word: b takes what a sends and never syncs back.
MovedResult RunMoved(const std::string& base, bool one_way, int64_t files, int64_t folders,
                     int64_t large_mib) {
  const std::string what = one_way ? "moved1" : "moved2";
  MovedResult r;
  Kernel a, b;
  if (!Start(&a, base, what + "-a") || !Start(&b, base, what + "-b")) exit(1);
  const std::string staging = base + "/" + what + "-staging";
  mkdir(staging.c_str(), 0700);
  mkdir((staging + "/moved").c_str(), 0700);
  FillSmall(staging + "/moved", files, folders, 3);
  if (large_mib > 0) FillLarge(staging + "/moved/large.bin", large_mib, 4);
  sync();
  ArrivalCount arrived(staging);
  int64_t want = 0, want_bytes = 0;
  arrived.Source(&want, &want_bytes);
  CreateAndIndex(&a, 0);
  Join(&a, &b, a.sync_uuid);
  if (one_way) {
    std::string remote;
    for (const std::string& row : Words(b.host->Ask("trees " + std::to_string(b.sync)))) {
      if (atoi(row.c_str()) != b.tree && atoi(row.c_str()) > 0) remote = row.substr(0, row.find(':'));
    }
    std::string answer = b.host->Ask("sync-mode " + std::to_string(b.tree) + " " + remote + " 1");
    if (answer.compare(0, 2, "ok") != 0) {
      printf("  %s: b's sync mode not set: %s\n", what.c_str(), answer.c_str());
      return r;
    }
  }
  // Both sides have met and compared their empty folders before the move.
  if (!WaitUntil([&] { return ReportsDone(&a) && ReportsDone(&b); }, std::chrono::seconds(120))) {
    printf("  %s: the empty folders were not compared in 120 s\n", what.c_str());
  }
  for (Kernel* k : {&a, &b}) WaitIdle(k);
  // A transfer the other side refused, and why it refused: its sync of the
  // pair holds the pair, the request's proof did not hold, too many GETs.
  const std::vector<std::string> words = {"http 401",       "did not go through",
                                          "TryLock fail(",  "TryLock(",
                                          "gives way",      "Request refused",
                                          "Too many GETs"};
  std::streamoff at_a = 0, at_b = 0;
  CountInLog(base + "/" + a.name + ".log", words, &at_a);
  CountInLog(base + "/" + b.name + ".log", words, &at_b);
  Phase phase(&a, &b);
  const Clock::time_point t0 = Clock::now();
  if (rename((staging + "/moved").c_str(), (a.root + "/moved").c_str()) != 0) {
    printf("  %s: the move failed: %s\n", what.c_str(), strerror(errno));
    return r;
  }
  int64_t placed = 0, under_way = 0;
  Clock::time_point last = t0, last_byte = t0, looked = t0;
  const Clock::time_point give_up = t0 + std::chrono::seconds(1800);
  // A gap ends at now: the longer of it and *longest is kept.
  auto gap_ends = [&](Clock::time_point begun, Clock::time_point now, Gap* longest) {
    const double gap = std::chrono::duration<double>(now - begun).count();
    if (placed > 0 && gap > longest->s) {
      longest->s = gap;
      longest->at_s = std::chrono::duration<double>(begun - t0).count();
      longest->files = placed;
    }
  };
  for (;;) {
    int64_t got = 0, got_bytes = 0;
    arrived.Count(b.root, &got, &got_bytes);
    const Clock::time_point now = Clock::now();
    if (got > placed) {
      if (placed == 0) r.first_s = std::chrono::duration<double>(now - t0).count();
      gap_ends(last, now, &r.file_gap);
      gap_ends(last_byte, now, &r.gap);
      placed = got;
      last = last_byte = now;
    } else if (placed > 0 && now - last_byte >= std::chrono::milliseconds(200) &&
               now - looked >= std::chrono::milliseconds(100)) {
      // No file came for a while: whether bytes of one under way arrive.
      // Looked at only then, and not at every poll: reading the in-flight
      // folders while thousands of small files go through them would take
      // their locks from the kernel and slow what is timed.
      const int64_t flying = BytesInFlight(b.root);
      looked = now;
      if (flying > under_way) {
        gap_ends(last_byte, now, &r.gap);
        last_byte = now;
      }
      under_way = flying;
    }
    if (got >= want && got_bytes >= want_bytes) break;
    if (now > give_up) {
      printf("  %s: %lld of %lld files in place after 1800 s\n", what.c_str(),
             static_cast<long long>(got), static_cast<long long>(want));
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.total_s = Seconds(t0);
  r.ok = true;
  std::vector<int64_t> in_a = CountInLog(base + "/" + a.name + ".log", words, &at_a);
  std::vector<int64_t> in_b = CountInLog(base + "/" + b.name + ".log", words, &at_b);
  printf("%s: %lld files (%.1f MiB) moved at once into a's synced folder, %s\n", what.c_str(),
         static_cast<long long>(want), want_bytes / 1048576.0,
         one_way ? "b does not sync back (the reference)" : "both sides sync");
  phase.Print("sync");
  printf("  all in place on b after %.2f s; first file after %.2f s; longest gap with nothing "
         "placed (no file in place, no byte of one under way) %.2f s (from %.2f s, at %lld "
         "files); with no new file in place %.2f s (from %.2f s, at %lld files)\n",
         r.total_s, r.first_s, r.gap.s, r.gap.at_s, static_cast<long long>(r.gap.files),
         r.file_gap.s, r.file_gap.at_s, static_cast<long long>(r.file_gap.files));
  for (int i = 0; i < 2; ++i) {
    const std::vector<int64_t>& n = i == 0 ? in_a : in_b;
    printf("  log of %s:", (i == 0 ? a : b).name.c_str());
    for (size_t w = 0; w < words.size(); ++w) {
      printf("%s \"%s\" %lld", w == 0 ? "" : ",", words[w].c_str(),
             static_cast<long long>(n[w]));
    }
    printf("\n");
  }
  a.host->Quit();
  b.host->Quit();
  return r;
}

// A count argument: digits only.
bool ParseCount(const char* text, int64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

int BadUsage(const std::string& why) {
  fprintf(stderr, "two_kernels_sync: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100000, folders = 1000, large = 4, large_mib = 512, edits = 20;
  int64_t moved = 20000, moved_mib = 1024;
  std::string dir = "/tmp";
  std::string host = YT_KERNEL_HOST;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (k == "--keep") {
      keep = true;
      continue;
    }
    int64_t* count = k == "--files"       ? &files
                     : k == "--folders"   ? &folders
                     : k == "--large"     ? &large
                     : k == "--large-mib" ? &large_mib
                     : k == "--edits"     ? &edits
                     : k == "--moved"     ? &moved
                     : k == "--moved-mib" ? &moved_mib
                                          : nullptr;
    std::string* text = k == "--dir" ? &dir : k == "--host" ? &host : nullptr;
    if (count == nullptr && text == nullptr) return BadUsage("unknown argument " + k);
    if (i + 1 >= argc) return BadUsage(k + " needs a value");
    const char* value = argv[++i];
    if (count != nullptr && !ParseCount(value, count)) {
      return BadUsage(k + " takes a count, not " + value);
    }
    if (text != nullptr) *text = value;
  }
  if (files > 0 && folders < 1) return BadUsage("--folders must be 1 or more");
  if (large > 0 && large_mib < 1) return BadUsage("--large-mib must be 1 or more");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  HostProcess::program() = host;
  std::string tmpl = dir + "/yt_sync_bench_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "two_kernels_sync: cannot make a folder in %s: %s\n", dir.c_str(),
            strerror(errno));
    return 1;
  }
  std::string base = buf.data();

  const int64_t moved_folders = std::min(folders, std::max<int64_t>(moved, 1));
  folders = std::min(folders, std::max<int64_t>(files, 1));
  if (files > 0) {
    const double sync_files_s = Run(
        base, "small", files + folders, files,
        [&](const std::string& root) { FillSmall(root, files, folders, 1); }, "/f0/0.dat", edits);
    if (!TarReference(base + "/small-a-folder", base + "/small-reference", files, sync_files_s)) {
      printf("  reference tar failed\n");
    }
  } else {
    printf("small: left out (--files 0)\n");
  }
  if (large > 0) {
    Run(base, "large", large, large, [&](const std::string& root) {
      Noise noise(2);
      std::vector<char> chunk(1 << 20);
      for (int64_t f = 0; f < large; ++f) {
        FILE* out = fopen((root + "/big" + std::to_string(f) + ".bin").c_str(), "wb");
        if (out == nullptr) exit(1);
        for (int64_t m = 0; m < large_mib; ++m) {
          noise.Fill(chunk.data(), chunk.size());
          if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) exit(1);
        }
        fclose(out);
      }
    }, "", 0);
    if (!LoopbackCopy(base + "/large-a-folder", base + "/large-reference")) {
      printf("  reference copy failed: %s\n", strerror(errno));
    }
  } else {
    printf("large: left out (--large 0)\n");
  }
  if (moved > 0) {
    const MovedResult both = RunMoved(base, false, moved, moved_folders, moved_mib);
    const MovedResult one = RunMoved(base, true, moved, moved_folders, moved_mib);
    if (both.ok && one.ok) {
      printf("moved: both sides syncing took %.2fx the time into a device that does not sync "
             "back (%.2f s against %.2f s); longest gaps with nothing placed %.2f s and %.2f s, "
             "with no new file in place %.2f s and %.2f s\n",
             both.total_s / one.total_s, both.total_s, one.total_s, both.gap.s, one.gap.s,
             both.file_gap.s, one.file_gap.s);
    }
  } else {
    printf("moved: left out (--moved 0)\n");
  }
  if (keep) {
    printf("folders and logs kept in %s\n", base.c_str());
    return 0;
  }
  std::string cmd = "rm -rf '" + base + "'";
  return system(cmd.c_str());
}
