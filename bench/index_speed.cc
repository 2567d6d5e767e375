// First index and unchanged rescan of a tree, beside sha1sum over the same
// files: 100,000 files of 1 KiB in 100 folders (sha1sum in one process) and
// 4 files of 512 MiB (sha1sum on 8 processes).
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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--small") {
      run_large = false;
    } else if (arg == "--large") {
      run_small = false;
    } else {
      bench::Die("usage: index_speed [--small | --large]");
    }
  }
  bench::Scratch scratch;
  std::string db_dir = scratch.path() + "/Database";
  if (yt::InitContentFramework(db_dir) != yt::ERR_SUCCESS) bench::Die("content framework");
  // Scans stop at once for a tree that is not live: the scanned tree (id 1)
  // is.
  yt::ReplaceLiveTrees({1}, nullptr, nullptr);

  double ref = 0, first = 0, rescan = 0;
  // 100,000 x 1 KiB in 100 folders.
  if (run_small) {
    std::string small = scratch.path() + "/small";
    bench::MakeDir(small);
    for (int d = 0; d < 100; ++d) {
      std::string dir = small + "/folder" + std::to_string(d);
      bench::MakeDir(dir);
      for (int f = 0; f < 1000; ++f) {
        bench::MakeFile(dir + "/file" + std::to_string(f) + ".txt", 1024, d * 1000 + f);
      }
    }
    bench::Warm(small);
    {
      std::vector<double> r, a, b;
      for (int run = 0; run < 3; ++run) {
        r.push_back(Sha1sum(small, 1));
        std::string uuid = NewTree(db_dir);
        a.push_back(bench::Time([&] { Index(uuid, small); }));
        b.push_back(bench::Time([&] { Index(uuid, small); }));
        DropTree(uuid);
      }
      for (auto* v : {&r, &a, &b}) std::sort(v->begin(), v->end());
      ref = r[1];
      first = a[1];
      rescan = b[1];
    }
    bench::Report("first index, 100,000 x 1 KiB in 100 folders", first,
                  bench::Rate(100000, first, "files/s"), "sha1sum, one process", ref, "<= 2 s",
                  first <= 2.0);
    bench::Report("rescan, nothing changed", rescan, bench::Rate(100000, rescan, "files/s"),
                  "sha1sum, one process", ref, "<= 0.4 s", rescan <= 0.4);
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
