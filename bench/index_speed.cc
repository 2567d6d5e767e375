// First index and unchanged rescan of a tree, beside sha1sum over the same
// files: 100,000 files of 1 KiB in 100 folders (sha1sum in one process) and
// 4 files of 512 MiB (sha1sum on 8 processes). --files N --folders M scale
// the small set (N files spread evenly over M folders), --runs R the
// runs of which the median is taken (3).
#include <memory>
#include <thread>

#include "bench/bench_util.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/sync/tree_scan.h"

namespace {

int g_run = 0;

// A new tree database each time: every run is a first index.
std::string NewTree(const std::string& db_dir) {
  char uuid[64];
  snprintf(uuid, sizeof(uuid), "5f0e2a3c-0000-4000-8000-%012d", ++g_run);
  auto tree = std::make_shared<yt::TreeProvider>(uuid);
  if (tree->OnCreate(db_dir) != yt::ERR_SUCCESS) bench::Die("tree database");
  yt::GetContentResolver()->AddProvider(tree);
  return uuid;
}

void DropTree(const std::string& uuid) {
  yt::GetContentResolver()->DelProvider(yt::TreeProviderAuthority(uuid), true);
}

void Index(const std::string& uuid, const std::string& root) {
  yt::RefreshTask task(uuid, root, 1, yt::SCAN_NORMAL, nullptr);
  if (task.Run() != 0) bench::Die("refresh failed");
}

double Sha1sum(const std::string& root, int procs) {
  std::string line = "cd '" + root + "' && find . -type f -print0 | xargs -0 -P" +
                     std::to_string(procs) + (procs > 1 ? " -n1" : "") + " sha1sum > /dev/null";
  return bench::Time([&] {
    if (bench::Scratch::Run(line) != 0) bench::Die("sha1sum failed");
  });
}

}  // namespace

// --small or --large runs only that data set, for profiling one part.
int main(int argc, char** argv) {
  bool run_small = true, run_large = true;
  long files = 100000, folders = 100, runs = 3;
  const char* usage =
      "usage: index_speed [--small | --large] [--files N] [--folders M] [--runs R]";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--small") {
      run_large = false;
    } else if (arg == "--large") {
      run_small = false;
    } else if ((arg == "--files" || arg == "--folders" || arg == "--runs") && i + 1 < argc) {
      long n = strtol(argv[++i], nullptr, 10);
      if (n <= 0 || n > 100000000) bench::Die(usage);
      (arg == "--files" ? files : arg == "--folders" ? folders : runs) = n;
    } else {
      bench::Die(usage);
    }
  }
  if (folders > files) bench::Die(usage);
  bench::Scratch scratch;
  std::string db_dir = scratch.path() + "/Database";
  if (yt::InitContentFramework(db_dir) != yt::ERR_SUCCESS) bench::Die("content framework");
  // Scans stop at once for a tree that is not live: the scanned tree (id 1)
  // is.
  yt::ReplaceLiveTrees({1}, nullptr, nullptr);

  double ref = 0, first = 0, rescan = 0;
  // files x 1 KiB in folders folders (100,000 in 100 unless told).
  if (run_small) {
    std::string small = scratch.path() + "/small";
    bench::MakeDir(small);
    for (long d = 0; d < folders; ++d) {
      std::string dir = small + "/folder" + std::to_string(d);
      bench::MakeDir(dir);
      long from = files * d / folders, to = files * (d + 1) / folders;
      for (long f = from; f < to; ++f) {
        bench::MakeFile(dir + "/file" + std::to_string(f - from) + ".txt", 1024,
                        static_cast<uint32_t>(f));
      }
    }
    bench::Warm(small);
    {
      std::vector<double> r, a, b;
      for (long run = 0; run < runs; ++run) {
        r.push_back(Sha1sum(small, 1));
        std::string uuid = NewTree(db_dir);
        a.push_back(bench::Time([&] { Index(uuid, small); }));
        b.push_back(bench::Time([&] { Index(uuid, small); }));
        DropTree(uuid);
      }
      for (auto* v : {&r, &a, &b}) std::sort(v->begin(), v->end());
      ref = r[r.size() / 2];
      first = a[a.size() / 2];
      rescan = b[b.size() / 2];
    }
    // The targets: 100,000 files in 2 s (50,000 files/s) and a rescan at
    // 250,000 files/s; at a million files, indexing at 10,000 files/s.
    double files_d = static_cast<double>(files);
    double first_max = files >= 1000000 ? files_d / 10000 : files_d / 50000;
    double rescan_max = files_d / 250000;
    char what[96], first_target[32], rescan_target[32];
    snprintf(what, sizeof(what), "first index, %ld x 1 KiB in %ld folders", files, folders);
    snprintf(first_target, sizeof(first_target), "<= %.1f s", first_max);
    snprintf(rescan_target, sizeof(rescan_target), "<= %.1f s", rescan_max);
    bench::Report(what, first, bench::Rate(files_d, first, "files/s"), "sha1sum, one process",
                  ref, first_target, first <= first_max);
    bench::Report("rescan, nothing changed", rescan, bench::Rate(files_d, rescan, "files/s"),
                  "sha1sum, one process", ref, rescan_target, rescan <= rescan_max);
    bench::Scratch::Run("rm -rf '" + small + "'");
  }

  // 4 x 512 MiB.
  if (run_large) {
    std::string large = scratch.path() + "/large";
    bench::MakeDir(large);
    for (int i = 0; i < 4; ++i) {
      bench::MakeFile(large + "/big" + std::to_string(i) + ".bin", size_t{512} << 20, 100 + i);
    }
    bench::Warm(large);
    {
      std::vector<double> r, a;
      for (int run = 0; run < 3; ++run) {
        r.push_back(Sha1sum(large, 8));
        std::string uuid = NewTree(db_dir);
        a.push_back(bench::Time([&] { Index(uuid, large); }));
        DropTree(uuid);
      }
      std::sort(r.begin(), r.end());
      std::sort(a.begin(), a.end());
      ref = r[1];
      first = a[1];
    }
    bench::Report("first index, 4 x 512 MiB", first, bench::Rate(2048, first, "MiB/s"),
                  "sha1sum on 8 processes", ref, "<= 0.6 s", first <= 0.6);
  }
  yt::CleanUpContentFramework();
  return 0;
}
