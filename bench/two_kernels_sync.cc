// Two kernels, each in the test-only host as its own process on 127.0.0.1,
// sync a folder of many small files, then a few large files, after the first
// has indexed them; then one small edit is timed from save to arrival twenty
// times. Prints files/s, MB/s, edit latency p50/p95, each kernel's peak RSS
// and CPU time, and the index time of both data sets.
//
//   two_kernels_sync [--files N] [--folders N] [--large N] [--large-mib N] [--dir DIR]
//                    [--host PROGRAM]
//
// --host starts another program in place of the kernel host (with the same
// arguments), such as a script that runs the host under a profiler.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/facade/host/host_process.h"

using yt::kernel_test::HostProcess;
using yt::kernel_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

const char kAccount[] = "bench-account-Pass";

struct Kernel {
  std::string name, home, root;
  int32_t route = 0;
  int32_t sync = -1, tree = -1;
  std::string sync_uuid;
  std::unique_ptr<HostProcess> host;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Regular files under root and their total size, the kernel's own entries
// left out.
void Count(const std::string& dir, int64_t* files, int64_t* bytes) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Count(path, files, bytes);
    } else if (S_ISREG(st.st_mode)) {
      ++*files;
      *bytes += st.st_size;
    }
  }
  closedir(d);
}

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
  if (ready.compare(0, 6, "ready ") != 0) {
    fprintf(stderr, "%s did not start: %s\n", name.c_str(), ready.c_str());
    return false;
  }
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

// Rows the kernel holds for its tree.
int64_t IndexedRows(Kernel* k, const std::string& tree_uuid) {
  std::string rows = k->host->Ask("files " + tree_uuid);
  return std::count(rows.begin(), rows.end(), ' ') - 1;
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
  WaitUntil([&] { return IndexedRows(a, uuid) >= entries; }, std::chrono::seconds(3600));
  return Seconds(t0);
}

void Join(Kernel* a, Kernel* b, const std::string& sync_uuid) {
  b->host->Ask("add-device 127.0.0.1 " + std::to_string(a->route));
  a->host->Ask("add-device 127.0.0.1 " + std::to_string(b->route));
  WaitUntil([&] {
    for (const std::string& s : Words(b->host->Ask("syncs"))) {
      if (s.find(":" + sync_uuid + ":") != std::string::npos) b->sync = atoi(s.c_str());
    }
    return b->sync > 0;
  });
  std::vector<std::string> w =
      Words(b->host->Ask("create-tree " + std::to_string(b->sync) + " " + b->root));
  b->tree = atoi(w.at(1).c_str());
  b->host->Ask("add-favorite " + std::to_string(b->tree) + " /");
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

void Report(const char* what, Kernel* a, Kernel* b) {
  for (Kernel* k : {a, b}) {
    double rss, now, cpu;
    Usage(k->host->pid(), &rss, &now, &cpu);
    printf("  %-12s kernel %s: peak RSS %.1f MiB, RSS now %.1f MiB, CPU %.2f s\n", what,
           k->name.c_str(), rss, now, cpu);
  }
}

// One run: the data set is made by fill() in a's folder; a indexes it, b
// joins and receives it all.
void Run(const std::string& base, const char* what, int64_t entries, int64_t files,
         const std::function<void(const std::string&)>& fill, bool edits) {
  Kernel a, b;
  if (!Start(&a, base, std::string(what) + "-a") || !Start(&b, base, std::string(what) + "-b")) {
    exit(1);
  }
  fill(a.root);
  int64_t n = 0, bytes = 0;
  Count(a.root, &n, &bytes);
  double index_s = CreateAndIndex(&a, entries);
  printf("%s: %lld files, %.1f MiB\n", what, static_cast<long long>(n), bytes / 1048576.0);
  printf("  index time %.2f s\n", index_s);
  auto t0 = Clock::now();
  Join(&a, &b, a.sync_uuid);
  WaitUntil([&] {
    int64_t got = 0, got_bytes = 0;
    Count(b.root, &got, &got_bytes);
    return got >= files && got_bytes >= bytes;
  }, std::chrono::seconds(3600));
  double sync_s = Seconds(t0);
  printf("  sync %.2f s: %.0f files/s, %.1f MB/s\n", sync_s, files / sync_s,
         bytes / 1e6 / sync_s);
  Report(what, &a, &b);
  if (edits) {
    std::vector<double> lat;
    for (int i = 0; i < 20; ++i) {
      std::string text = "edit number " + std::to_string(i);
      auto e0 = Clock::now();
      std::ofstream(a.root + "/edit.txt", std::ios::trunc) << text;
      bool arrived = WaitUntil([&] {
        std::ifstream in(b.root + "/edit.txt");
        std::string got;
        std::getline(in, got);
        return got == text;
      }, std::chrono::seconds(120));
      lat.push_back(arrived ? Seconds(e0) : 120.0);
    }
    std::sort(lat.begin(), lat.end());
    printf("  edit to arrival: p50 %.2f s, p95 %.2f s\n", lat[lat.size() / 2],
           lat[lat.size() * 95 / 100]);
  }
  a.host->Quit();
  b.host->Quit();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100000, folders = 100, large = 4, large_mib = 512;
  std::string dir = "/tmp";
  std::string host = YT_KERNEL_HOST;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--files") files = atoll(argv[i + 1]);
    else if (k == "--folders") folders = atoll(argv[i + 1]);
    else if (k == "--large") large = atoll(argv[i + 1]);
    else if (k == "--large-mib") large_mib = atoll(argv[i + 1]);
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--host") host = argv[i + 1];
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  HostProcess::program() = host;
  std::string tmpl = dir + "/yt_sync_bench_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) return 1;
  std::string base = buf.data();

  Run(base, "small", files + folders, files, [&](const std::string& root) {
    std::string kib(1024, 'x');
    for (int64_t f = 0; f < folders; ++f) {
      std::string d = root + "/f" + std::to_string(f);
      mkdir(d.c_str(), 0700);
      for (int64_t i = f; i < files; i += folders) {
        std::ofstream(d + "/" + std::to_string(i) + ".txt") << kib << i;
      }
    }
  }, true);
  Run(base, "large", large, large, [&](const std::string& root) {
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(random());
    for (int64_t f = 0; f < large; ++f) {
      FILE* out = fopen((root + "/big" + std::to_string(f) + ".bin").c_str(), "wb");
      for (int64_t m = 0; m < large_mib; ++m) {
        chunk[0] = static_cast<char>(m + f);
        fwrite(chunk.data(), 1, chunk.size(), out);
      }
      fclose(out);
    }
  }, false);
  std::string cmd = "rm -rf '" + base + "'";
  return system(cmd.c_str());
}
