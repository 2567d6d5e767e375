// Small helpers shared by the speed programs of `make bench`: a scratch
// folder, a clock, files of given sizes, running a shell line, and the
// report line that puts each figure beside its reference from the same run.
#ifndef YT_BENCH_BENCH_UTIL_H_
#define YT_BENCH_BENCH_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds of one call of fn.
inline double Time(const std::function<void()>& fn) {
  double start = Now();
  fn();
  return Now() - start;
}

// The median of runs calls; setup (untimed) runs before each.
inline double Median(int runs, const std::function<void()>& setup,
                     const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    t.push_back(Time(fn));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

[[noreturn]] inline void Die(const std::string& what) {
  fprintf(stderr, "bench: %s\n", what.c_str());
  exit(1);
}

// A scratch folder under $YT_BENCH_DIR (default /tmp), removed by Cleanup.
class Scratch {
 public:
  Scratch() {
    const char* base = getenv("YT_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/yt_bench_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) Die("cannot make a scratch folder under " + tmpl);
    path_ = buf.data();
  }
  ~Scratch() { Run("rm -rf '" + path_ + "'"); }
  const std::string& path() const { return path_; }

  static int Run(const std::string& line) { return system(line.c_str()); }

 private:
  std::string path_;
};

inline void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) Die("mkdir " + path);
}

// A file of size bytes of pseudo-random content (seeded by seed).
inline void MakeFile(const std::string& path, size_t size, uint32_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  std::mt19937 rng(seed);
  std::vector<uint32_t> block(std::min<size_t>(size, 1 << 20) / 4 + 1);
  size_t left = size;
  while (left > 0) {
    for (uint32_t& w : block) w = rng();
    size_t n = std::min(left, block.size() * 4);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    left -= n;
  }
  close(fd);
}

// Reads every file under dir once, so the runs measure a warm cache.
inline void Warm(const std::string& dir) {
  Scratch::Run("find '" + dir + "' -type f -print0 | xargs -0 cat > /dev/null");
}

// One line of the report: the figure, the reference of the same run, their
// ratio and the target.
inline void Report(const std::string& what, double seconds, const std::string& rate,
                   const std::string& reference, double ref_seconds, const std::string& target,
                   bool met) {
  printf("%-44s %8.3f s %-14s | %-38s %8.3f s | x%5.2f | target %s: %s\n", what.c_str(),
         seconds, rate.c_str(), reference.c_str(), ref_seconds,
         ref_seconds > 0 ? seconds / ref_seconds : 0.0, target.c_str(), met ? "met" : "MISSED");
  fflush(stdout);
}

inline std::string Rate(double amount, double seconds, const char* unit) {
  char buf[64];
  snprintf(buf, sizeof(buf), "(%.0f %s)", seconds > 0 ? amount / seconds : 0.0, unit);
  return buf;
}

}  // namespace bench

#endif  // YT_BENCH_BENCH_UTIL_H_
