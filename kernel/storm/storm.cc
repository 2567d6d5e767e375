// A seeded random storm over two or three kernels, each in its own
// yt_kernel_host process with its own home and sync folder under a temporary
// directory. Operations on the folders (creates, edits, renames, moves,
// deletes, odd names and times) and faults (kill -9, SIGSTOP, a root moved
// away, finds refused to one device) are drawn from one seeded generator; afterwards every device is asked
// to sync until nothing changes, the kernels are restarted and asked again,
// and the folders are checked:
//   - every root holds the same names with the same bytes;
//   - every version the storm wrote and did not itself replace or delete is
//     in every root (at its name, a later name or a conflict copy);
//   - no file holds bytes the storm never wrote (nothing torn or partial),
//     and every name is one the storm gave or a conflict copy's name;
//   - nothing outside the roots changed, and no in-flight folder is left.
// Every step is printed as one line; a failing run prints them all, and
// --replay FILE runs the same steps again at the same moments.
//
//   yt_storm [--seed N] [--seconds S] [--devices 2|3] [--ops LIST]
//            [--faults LIST] [--max-kib N] [--interval-ms N] [--settle S]
//            [--quiet S] [--replay FILE] [--host PATH] [--modes] [--as-root]
//            [--keep] [--verbose]
//
// LIST is comma-separated names, "default", "all", or "+name"/"-name" changes
// to the default (e.g. --ops +badname,-clash). The operations and faults are
// listed by --help.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/host_process.h"

namespace {

using yt::kernel_test::HostProcess;
using Clock = std::chrono::steady_clock;

constexpr char kPassphrase[] = "storm-account-Pass";

// ---------------------------------------------------------------------------
// The mix

struct Kind {
  const char* name;
  bool fault;
  bool on_by_default;
  int weight;
  const char* what;
};

// What converges on today's code is on by default; the rest is turned on by
// name once it is mended.
const Kind kKinds[] = {
    {"create", false, true, 14, "a new file of 0 bytes to --max-kib"},
    {"overwrite", false, true, 8, "a file rewritten in place with new bytes"},
    {"append", false, true, 5, "bytes added at a file's end"},
    {"truncate", false, true, 4, "a file cut shorter (or to nothing)"},
    {"burst", false, true, 1, "10-40 new files in a new folder at once"},
    {"rename", false, true, 5, "a file renamed in its folder"},
    {"caserename", false, true, 3, "a file renamed changing only letter case"},
    {"renamedir", false, true, 2, "a folder renamed in its folder (also only its case)"},
    {"move", false, true, 5, "a file moved to another folder"},
    {"movedir", false, true, 3, "a folder moved into another folder"},
    {"delete", false, true, 5, "a file deleted"},
    {"deldir", false, true, 2, "a folder deleted with all it holds"},
    {"deep", false, true, 2, "a chain of 6-12 folders with a file at the end"},
    {"clash", false, true, 2, "one name made a file on one device, a folder on another"},
    {"edit2", false, true, 3, "the same file edited on two devices"},
    {"deledit", false, true, 2, "a file deleted on one device, edited on another"},
    {"pushwrite", false, true, 3, "a file written in place on one device while another's edit of it arrives"},
    {"editmove", false, true, 2, "one file edited on two devices, then its folder moved, a third device killed"},
    {"oddname", false, true, 3, "names with spaces, tabs, 200 bytes, non-ASCII letters"},
    {"times", false, true, 3, "a file's time set far in the past or future"},
    {"badname", false, false, 2, "a name that is not UTF-8"},
    {"readonly", false, false, 2, "a folder made read-only (0555) for good"},
    {"rofile", false, false, 2, "a file made read-only (0400) for good"},
    {"link", false, false, 2, "a folder replaced by a link to a folder outside"},
    {"edit3", false, false, 2, "the same file edited on three devices"},
    {"kill", true, true, 2, "kill -9 of a kernel, started again seconds later"},
    {"stop", true, true, 2, "SIGSTOP of a kernel, SIGCONT seconds later"},
    {"moveroot", true, false, 3, "a root moved away and back seconds later"},
    {"mode000", true, false, 3, "a folder made mode 000 and back seconds later"},
    {"norows", true, true, 2, "a kernel refuses another's finds for 5-40 seconds (only one of "
                              "the two can read the other's rows)"},
    // Not drawn as a step: it holds for the whole storm.
    {"clock", true, true, 0, "the last device's clock two hours ahead for the whole storm (a "
                             "computer that keeps its clock in local time)"},
};

const Kind* FindKind(const std::string& name) {
  for (const Kind& k : kKinds) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Randomness and bytes

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) { Next(); }
  uint64_t Next() {
    // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int64_t Range(int64_t lo, int64_t hi) {  // [lo, hi]
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return Range(1, 100) <= percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Range(0, static_cast<int64_t>(v.size()) - 1))];
  }
};

// Bytes no other seed gives, so a file's content names the write it came from.
std::string Bytes(uint64_t seed, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  Rng r(seed ^ 0xA5A5A5A5ull);
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t v = r.Next();
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

std::string Hash(const std::string& bytes) {
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : bytes) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b + c + 1) * 0x9E3779B97F4A7C15ull;
    b ^= b >> 29;
  }
  char out[64];
  snprintf(out, sizeof(out), "%zu:%016llx%016llx", bytes.size(), static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  return out;
}

// ---------------------------------------------------------------------------
// Files

bool ReadFd(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadFd(fd, out);
  close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& bytes, off_t at) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool IsKernelName(const std::string& name) {
  return name.compare(0, 5, ".yttm") == 0 || name == ".yaltor.meta";
}

std::string Parent(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos || s == 0 ? std::string() : path.substr(0, s);
}
std::string Base(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// Whether the permission bits of files and folders count in a comparison.
bool g_modes = false;

struct Entry {
  char type;  // 'f' file, 'd' folder, 'l' link, '?' other
  std::string hash;
  int mode = 0;  // only with g_modes
  bool operator==(const Entry& o) const { return type == o.type && hash == o.hash && mode == o.mode; }
  std::string Text() const {
    std::string t = std::string(1, type) + " " + hash;
    if (mode) {
      char m[16];
      snprintf(m, sizeof(m), " mode %o", mode);
      t += m;
    }
    return t;
  }
  bool operator!=(const Entry& o) const { return !(*this == o); }
};
using Snapshot = std::map<std::string, Entry>;

// Everything under root, the kernel's own entries at the top left out;
// a folder that cannot be read is left out with what it holds.
void Walk(const std::string& root, const std::string& rel, bool hash, Snapshot* out) {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && IsKernelName(name)) continue;
    std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    Entry en;
    if (g_modes && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) en.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      en.type = 'd';
      (*out)[path] = en;
      Walk(root, path, hash, out);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      en.type = 'l';
    } else if (S_ISREG(st.st_mode)) {
      en.type = 'f';
      std::string bytes;
      if (hash) en.hash = ReadFile(root + path, &bytes) ? Hash(bytes) : "unreadable";
    } else {
      en.type = '?';
    }
    (*out)[path] = en;
  }
  closedir(d);
}

Snapshot Take(const std::string& root, bool hash = true) {
  Snapshot s;
  Walk(root, "", hash, &s);
  return s;
}

// What is under a folder outside the roots, with times and modes: nothing may
// touch it.
std::string Fingerprint(const std::string& dir) {
  std::ostringstream out;
  Snapshot s = Take(dir);
  for (const auto& e : s) {
    struct stat st;
    lstat((dir + e.first).c_str(), &st);
    out << e.first << " " << e.second.type << " " << e.second.hash << " " << std::oct
        << (st.st_mode & 07777) << std::dec << " " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << "\n";
  }
  return out.str();
}

bool MkdirP(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t s = path.rfind('/');
  if (s != std::string::npos && s > 0 && !MkdirP(path.substr(0, s))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

void RemoveTree(const std::string& path) {
  // chmod follows a link named on its command line: a link goes by itself.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    return;
  }
  std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Gives every folder at mode 000 below dir the mode 0700 back.
void OpenUnreadable(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subs;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0777) == 0) chmod(path.c_str(), 0700);
    subs.push_back(path);
  }
  closedir(d);
  for (const std::string& s : subs) OpenUnreadable(s);
}

// A link stands where its device can hold nothing the others have: what is
// at or under a link's name on any device is left out of the comparison.
// Returns the versions found there.
std::set<std::string> DropLinked(std::vector<Snapshot>* snaps) {
  std::set<std::string> links, hashes;
  for (const Snapshot& s : *snaps)
    for (const auto& e : s)
      if (e.second.type == 'l') links.insert(e.first);
  auto linked = [&](const std::string& p) {
    for (const std::string& l : links)
      if (p == l || p.compare(0, l.size() + 1, l + "/") == 0) return true;
    return false;
  };
  for (Snapshot& s : *snaps) {
    for (auto it = s.begin(); it != s.end();) {
      if (!linked(it->first)) {
        ++it;
        continue;
      }
      if (it->second.type == 'f') hashes.insert(it->second.hash);
      it = s.erase(it);
    }
  }
  return hashes;
}

// Whether a name is one the storm gave, or a conflict copy's name made from
// one ("n.conflict", "n.conflict.3", "n.conflict.ext", "n.conflict.3.ext"
// for "n" or "n.ext"), also of a conflict copy.
bool Given(const std::string& name, const std::set<std::string>& names) {
  if (names.count(name)) return true;
  for (size_t at = name.find(".conflict"); at != std::string::npos;
       at = name.find(".conflict", at + 1)) {
    std::string rest = name.substr(at + 9);
    if (!rest.empty() && rest[0] != '.') continue;
    size_t digits = 1;
    while (digits < rest.size() && isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits > 1 && (digits == rest.size() || rest[digits] == '.')) {
      rest = rest.substr(digits);
      // The copy of a name that already holds ".conflict" (a name the
      // storm gave, or a copy renamed) takes the next number after it.
      if (Given(name.substr(0, at + 9) + rest, names)) return true;
    }
    if (Given(name.substr(0, at) + rest, names)) return true;
  }
  return false;
}

// Adds the names a conflict copy's name may come from: the system names
// the copy of a copy after the first original ("TODo.conflict.7.txt" gives
// "TODo.conflict.9.txt", from "TODo.txt"), also when only the copy's name
// was given (a copy renamed to another case).
void AddOriginals(const std::string& name, std::set<std::string>* out) {
  for (size_t at = name.find(".conflict"); at != std::string::npos;
       at = name.find(".conflict", at + 1)) {
    std::string rest = name.substr(at + 9);
    if (!rest.empty() && rest[0] != '.') continue;
    std::vector<std::string> rests = {rest};
    size_t digits = 1;
    while (digits < rest.size() && isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits > 1 && (digits == rest.size() || rest[digits] == '.')) rests.push_back(rest.substr(digits));
    for (const std::string& r : rests) {
      std::string original = name.substr(0, at) + r;
      if (!original.empty() && out->insert(original).second) AddOriginals(original, out);
    }
  }
}

// ---------------------------------------------------------------------------
// Steps, as logged and replayed

// One line per step: "<ms> <kind> <device> [key=value]...", where values
// escape every byte outside '!'..'~' and '%' '=' as %XX.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= ' ' || c > '~' || c == '%' || c == '=') {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Step {
  int64_t ms = 0;        // since the storm began
  std::string kind;      // create overwrite append truncate touch mkdir rename delete
                         // chmod link kill start stop cont away back refuse allow
  int dev = 0;           // refuse, allow: the device that refuses the finds
  int64_t peer = 0;      // refuse, allow: the device whose finds it refuses
  std::string path, path2;
  int64_t size = 0;
  uint64_t cseed = 0;    // the bytes written
  int64_t mtime = 0;     // 0: leave the time alone
  int mode = 0;

  std::string Line() const {
    std::ostringstream out;
    out << ms << " " << kind << " " << dev;
    if (!path.empty()) out << " path=" << Escape(path);
    if (!path2.empty()) out << " to=" << Escape(path2);
    if (size) out << " size=" << size;
    if (cseed) out << " bytes=" << cseed;
    if (mtime) out << " mtime=" << mtime;
    if (mode) out << " mode=" << std::oct << mode << std::dec;
    if (peer) out << " peer=" << peer;
    return out.str();
  }
  static bool Parse(const std::string& line, Step* s) {
    std::istringstream in(line);
    if (!(in >> s->ms >> s->kind >> s->dev)) return false;
    std::string kv;
    while (in >> kv) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) return false;
      std::string k = kv.substr(0, eq), v = Unescape(kv.substr(eq + 1));
      if (k == "path") s->path = v;
      else if (k == "to") s->path2 = v;
      else if (k == "size") s->size = atoll(v.c_str());
      else if (k == "bytes") s->cseed = strtoull(v.c_str(), nullptr, 10);
      else if (k == "mtime") s->mtime = atoll(v.c_str());
      else if (k == "mode") s->mode = static_cast<int>(strtol(v.c_str(), nullptr, 8));
      else if (k == "peer") s->peer = atoll(v.c_str());
      else return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Devices

struct Device {
  std::string name, home, root, log, away;
  // The 127.0.0.x its connections leave from and the others know it at:
  // devices are told apart by address.
  std::string address;
  int32_t discover = 0, route = 0, data = 0;
  int32_t sync = -1, tree = -1;
  std::string uuid;
  // The devices whose finds it refuses now (by index), as set by a step.
  std::set<int64_t> refusing;
  // Seconds its calendar clock is set apart from the others'.
  int64_t clock_offset = 0;
  std::unique_ptr<HostProcess> host;
  bool running = false;  // a process is there (it may be stopped)
  bool stopped = false;  // SIGSTOP
  bool root_away = false;

  bool Answers() const { return running && !stopped; }
  std::string Ask(const std::string& c) { return Answers() ? host->Ask(c) : std::string(); }
};

struct Options {
  uint64_t seed = 1;
  int seconds = 60;
  int devices = 2;
  std::set<std::string> kinds;
  int64_t max_kib = 4096;
  int interval_ms = 400;
  int settle = 600;
  int quiet = 20;
  std::string replay;
  std::string host;
  bool keep = false;
  bool as_root = false;
  bool verbose = false;
  std::string command_line;
};

class Storm {
 public:
  explicit Storm(const Options& o) : o_(o), rng_(o.seed) {}
  ~Storm() {
    for (auto& d : devices_) {
      if (d->host) {
        if (d->stopped) kill(d->host->pid(), SIGCONT);
        d->host->Kill();
      }
    }
  }

  int Run();

 private:
  // Set-up
  bool Setup();
  bool StartDevice(Device* d);
  void Meet(Device* a, Device* b);
  void MeetAll(Device* d);
  bool Share();

  // The storm
  void Generate(int64_t ms, std::vector<Step>* out);
  void Apply(const Step& s);
  void Note(const Step& s, const std::string& result);

  // Picking things on a device's disk
  struct Listing {
    std::vector<std::string> files, dirs;  // dirs includes "" (the root)
  };
  Listing List(int dev);
  std::string NewName(int style);
  std::string FreshPath(int dev, const std::string& dir, int style);
  int OtherDevice(int dev);
  int64_t DrawSize();
  int64_t DrawTime();

  // Bookkeeping of what must be kept
  void Written(const std::string& hash, const std::string& where);
  void Superseded(const std::string& hash);
  void SupersedeTree(const std::string& path);

  // The end
  bool Settle(const char* phase);
  std::vector<std::string> Differences(const std::vector<Snapshot>& snaps);
  // The threads of a running kernel that gave no answer: gdb's backtraces of
  // its process go to <dir>/<name>.stacks, when gdb is there.
  void DumpStacks(Device* d);
  bool Check();
  void Fail(const std::string& why) {
    failures_.push_back(why);
    std::cout << "FAULT: " << why << std::endl;
  }

  Options o_;
  Rng rng_;
  std::string dir_, scratch_, outside_;
  std::string outside_before_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::string sync_uuid_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> must_;  // hash -> where it was written
  std::set<std::string> ever_;               // every hash the storm wrote
  std::set<std::string> names_;              // every name the storm gave
  std::vector<std::string> failures_;
  std::vector<std::pair<int, std::string>> chmod_back_;  // for the restore at the end
  int trash_ = 0;
  uint64_t next_cseed_ = 0;
  Clock::time_point began_;
};

bool Storm::StartDevice(Device* d) {
  std::vector<std::string> args = {"--route-port", std::to_string(d->route), "--data-port",
                                    std::to_string(d->data), "--broadcast-port", "0",
                                    "--source-address", d->address};
  if (d->clock_offset != 0) {
    args.insert(args.end(), {"--clock-offset", std::to_string(d->clock_offset)});
  }
  d->host.reset(new HostProcess(d->home, kPassphrase, args, d->log, d->discover));
  std::string ready = d->host->ReadLine();
  HostProcess::Ready r;
  if (!HostProcess::ParseReady(ready, &r)) {
    std::cout << d->name << " did not start: " << ready << std::endl;
    d->host->Kill();
    d->running = false;
    return false;
  }
  d->discover = r.discover;
  d->route = r.route;
  d->data = r.data;
  d->uuid = r.uuid;
  // A refusal lives in the kernel's memory: a new process refuses nothing.
  d->refusing.clear();
  d->running = true;
  d->stopped = false;
  return true;
}

void Storm::Meet(Device* a, Device* b) {
  if (!a->Answers() || !b->Answers()) return;
  a->Ask("add-device " + b->address + " " + std::to_string(b->route));
  b->Ask("add-device " + a->address + " " + std::to_string(a->route));
}

void Storm::MeetAll(Device* d) {
  for (auto& o : devices_) {
    if (o.get() != d) Meet(d, o.get());
  }
}

bool Storm::Setup() {
  char tmpl[] = "/tmp/yt_storm_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  scratch_ = dir_ + "/scratch";
  outside_ = dir_ + "/outside";
  mkdir(scratch_.c_str(), 0700);
  mkdir(outside_.c_str(), 0700);
  // Things beside and outside the roots that nothing may touch: a folder
  // named like a root with a suffix, and the target of the links the storm
  // puts into trees.
  for (const char* f : {"/keep.txt", "/link-target/inside.txt", "/a-folder-like/file.txt"}) {
    MkdirP(Parent(outside_ + f));
    std::ofstream(outside_ + f) << "outside the roots: " << f << "\n";
  }
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < o_.devices; ++i) {
    devices_.emplace_back(new Device);
    Device& d = *devices_.back();
    d.name = names[i];
    d.home = dir_ + "/" + d.name + "-home";
    d.root = dir_ + "/" + d.name + "-folder";
    d.away = scratch_ + "/" + d.name + "-folder-away";
    d.log = dir_ + "/" + d.name + ".log";
    d.address = "127.0.0." + std::to_string(41 + i);
    mkdir(d.root.c_str(), 0700);
    d.discover = HostProcess::FreeHostPort(false);
    d.route = HostProcess::FreeHostPort(true);
    d.data = HostProcess::FreeHostPort(true);
    if (o_.kinds.count("clock") && i == o_.devices - 1) d.clock_offset = 2 * 3600;
    if (!StartDevice(&d)) return false;
  }
  outside_before_ = Fingerprint(outside_);
  return Share();
}

bool Storm::Share() {
  Device& a = *devices_[0];
  std::istringstream created(a.Ask("create-sync docs"));
  std::string ok;
  if (!(created >> ok >> a.sync >> sync_uuid_) || ok != "ok") return false;
  std::istringstream tree(a.Ask("create-tree " + std::to_string(a.sync) + " " + a.root));
  if (!(tree >> ok >> a.tree) || ok != "ok") return false;
  a.Ask("add-favorite " + std::to_string(a.tree) + " /");
  for (size_t i = 1; i < devices_.size(); ++i) {
    Device& b = *devices_[i];
    for (size_t j = 0; j < i; ++j) Meet(devices_[j].get(), &b);
    std::string syncs;
    bool learnt = yt::kernel_test::WaitUntil(
        [&] {
          syncs = b.Ask("syncs");
          return syncs.find(":" + sync_uuid_ + ":") != std::string::npos;
        },
        std::chrono::seconds(120));
    if (!learnt) {
      std::cout << b.name << " never learnt the sync: " << syncs << std::endl;
      return false;
    }
    std::istringstream words(syncs.substr(3));
    std::string w;
    while (words >> w) {
      if (w.find(":" + sync_uuid_ + ":") != std::string::npos) b.sync = atoi(w.c_str());
    }
    std::istringstream t(b.Ask("create-tree " + std::to_string(b.sync) + " " + b.root));
    if (!(t >> ok >> b.tree) || ok != "ok") return false;
    b.Ask("add-favorite " + std::to_string(b.tree) + " /");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Generation

Storm::Listing Storm::List(int dev) {
  Listing l;
  Device& d = *devices_[static_cast<size_t>(dev)];
  l.dirs.push_back("");
  if (d.root_away) return l;
  Snapshot s = Take(d.root, false);
  for (const auto& e : s) {
    if (e.second.type == 'f') l.files.push_back(e.first);
    else if (e.second.type == 'd') l.dirs.push_back(e.first);
  }
  return l;
}

// style 0: a word from a small set, so that names meet on different devices;
// 1: odd; 2: not UTF-8.
std::string Storm::NewName(int style) {
  static const std::vector<std::string> words = {"notes", "Report", "report", "a", "b",
                                                  "data", "Photo", "x", "todo", "plan"};
  static const std::vector<std::string> exts = {".txt", "", ".tar.gz", ".md", ".bin"};
  if (style == 1) {
    switch (rng_.Range(0, 6)) {
      case 0: return "with space " + std::to_string(rng_.Range(0, 9)) + ".txt";
      case 1: return "tab\there" + std::to_string(rng_.Range(0, 9));
      case 2: return std::string(196, 'n').substr(0, 194) + std::to_string(rng_.Range(10, 99)) + ".txt";
      case 3: return " leading and trailing " + std::to_string(rng_.Range(0, 9)) + " ";
      case 4: return "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac " + std::to_string(rng_.Range(0, 9));
      case 5: return "#%&'()+,;@[]^`{}~ " + std::to_string(rng_.Range(0, 9));
      default: return "-dash.and.dots." + std::to_string(rng_.Range(0, 9)) + ".";
    }
  }
  if (style == 2) {
    static const std::vector<std::string> bad = {"caf\xe9", "\xff\xfe", "half\xc3", "\x80lone"};
    return rng_.Pick(bad) + std::to_string(rng_.Range(0, 9)) + ".txt";
  }
  std::string n = rng_.Pick(words);
  if (rng_.Chance(50)) n += std::to_string(rng_.Range(1, 5));
  return n + rng_.Pick(exts);
}

std::string Storm::FreshPath(int dev, const std::string& dir, int style) {
  Device& d = *devices_[static_cast<size_t>(dev)];
  for (int i = 0; i < 20; ++i) {
    std::string p = dir + "/" + NewName(style);
    struct stat st;
    if (lstat((d.root + p).c_str(), &st) != 0) return p;
  }
  return dir + "/n" + std::to_string(rng_.Next() % 1000000);
}

int Storm::OtherDevice(int dev) {
  int n = static_cast<int>(devices_.size());
  return (dev + static_cast<int>(rng_.Range(1, n - 1))) % n;
}

int64_t Storm::DrawSize() {
  int r = static_cast<int>(rng_.Range(1, 100));
  if (r <= 12) return 0;
  if (r <= 55) return rng_.Range(16, 4096);
  if (r <= 85) return rng_.Range(4097, std::min<int64_t>(256, o_.max_kib) * 1024);
  return rng_.Range(16, o_.max_kib * 1024);
}

int64_t Storm::DrawTime() {
  if (rng_.Chance(50)) return 315532800 + rng_.Range(0, 86400 * 365);  // 1980
  return 4102444800 + rng_.Range(0, 86400 * 365);                      // 2100
}

void Storm::Generate(int64_t ms, std::vector<Step>* out) {
  std::vector<const Kind*> on;
  int total = 0;
  for (const Kind& k : kKinds) {
    if (!o_.kinds.count(k.name)) continue;
    if (!strcmp(k.name, "edit3") && devices_.size() < 3) continue;
    on.push_back(&k);
    total += k.weight;
  }
  if (total == 0) return;
  int r = static_cast<int>(rng_.Range(1, total));
  const Kind* kind = on.back();
  for (const Kind* k : on) {
    if ((r -= k->weight) <= 0) {
      kind = k;
      break;
    }
  }
  std::string name = kind->name;
  int dev = static_cast<int>(rng_.Range(0, static_cast<int64_t>(devices_.size()) - 1));
  Device& d = *devices_[static_cast<size_t>(dev)];
  if (d.root_away && !kind->fault) return;
  Listing l = List(dev);
  auto step = [&](const std::string& k, int on_dev) {
    Step s;
    s.ms = ms;
    s.kind = k;
    s.dev = on_dev;
    return s;
  };
  auto later = [&](int64_t lo, int64_t hi) { return ms + rng_.Range(lo, hi); };
  auto write = [&](const std::string& k, int on_dev, const std::string& path) {
    Step s = step(k, on_dev);
    s.path = path;
    s.size = DrawSize();
    s.cseed = ++next_cseed_ + (o_.seed << 32);
    return s;
  };

  if (name == "create" || name == "oddname" || name == "badname") {
    int style = name == "create" ? 0 : name == "oddname" ? 1 : 2;
    Step s = write("create", dev, FreshPath(dev, rng_.Pick(l.dirs), style));
    if (name == "create" && rng_.Chance(25)) {
      // Sometimes in a new folder.
      s.path = FreshPath(dev, Parent(s.path), 0) + s.path.substr(s.path.rfind('/'));
    }
    out->push_back(s);
  } else if (name == "deep") {
    std::string p = rng_.Pick(l.dirs);
    int depth = static_cast<int>(rng_.Range(6, 12));
    for (int i = 0; i < depth; ++i) p += "/d" + std::to_string(rng_.Range(0, 3));
    out->push_back(write("create", dev, p + "/deep" + std::to_string(rng_.Range(0, 9)) + ".txt"));
  } else if (name == "overwrite" || name == "append" || name == "truncate" || name == "times") {
    if (l.files.empty()) return;
    std::string p = rng_.Pick(l.files);
    Step s = name == "times" ? step("touch", dev) : write(name, dev, p);
    s.path = p;
    if (name == "truncate") {
      s.cseed = 0;
      struct stat st;
      int64_t len = lstat((d.root + p).c_str(), &st) == 0 ? st.st_size : 0;
      s.size = len > 32 && rng_.Chance(80) ? rng_.Range(16, len - 1) : 0;
    }
    if (name == "append") s.size = std::max<int64_t>(16, s.size / 4);
    if (name == "times") s.mtime = DrawTime();
    out->push_back(s);
  } else if (name == "burst") {
    std::string dir = FreshPath(dev, rng_.Pick(l.dirs), 0);
    int64_t n = rng_.Range(10, 40);
    for (int64_t i = 0; i < n; ++i) {
      Step s = write("create", dev, dir + "/f" + std::to_string(i) + ".bin");
      s.size = std::min<int64_t>(s.size, 64 * 1024);
      out->push_back(s);
    }
  } else if (name == "rename" || name == "caserename" || name == "renamedir") {
    bool folder = name == "renamedir";
    if (folder ? l.dirs.size() < 2 : l.files.empty()) return;
    if (name == "renamedir" && rng_.Chance(30)) name = "caserename";
    std::string p = folder ? l.dirs[static_cast<size_t>(rng_.Range(1, static_cast<int64_t>(l.dirs.size()) - 1))]
                           : rng_.Pick(l.files);
    Step s = step("rename", dev);
    s.path = p;
    if (name == "caserename") {
      std::string b = Base(p);
      bool changed = false;
      for (char& c : b) {
        if (isalpha(static_cast<unsigned char>(c))) {
          c = isupper(static_cast<unsigned char>(c)) ? static_cast<char>(tolower(c))
                                                     : static_cast<char>(toupper(c));
          changed = true;
          if (rng_.Chance(50)) break;
        }
      }
      if (!changed) return;
      s.path2 = Parent(p) + "/" + b;
    } else {
      s.path2 = FreshPath(dev, Parent(p), rng_.Chance(20) ? 1 : 0);
    }
    out->push_back(s);
  } else if (name == "move") {
    if (l.files.empty()) return;
    Step s = step("rename", dev);
    s.path = rng_.Pick(l.files);
    std::string to = rng_.Pick(l.dirs);
    if (to == Parent(s.path)) return;
    s.path2 = to + "/" + Base(s.path);
    out->push_back(s);
  } else if (name == "movedir") {
    if (l.dirs.size() < 2) return;
    Step s = step("rename", dev);
    s.path = l.dirs[static_cast<size_t>(rng_.Range(1, static_cast<int64_t>(l.dirs.size()) - 1))];
    std::string to = rng_.Pick(l.dirs);
    if (to == s.path || to == Parent(s.path) || to.compare(0, s.path.size() + 1, s.path + "/") == 0)
      return;
    s.path2 = to + "/" + Base(s.path);
    out->push_back(s);
  } else if (name == "delete") {
    if (l.files.empty()) return;
    Step s = step("delete", dev);
    s.path = rng_.Pick(l.files);
    out->push_back(s);
  } else if (name == "deldir") {
    if (l.dirs.size() < 2) return;
    Step s = step("delete", dev);
    s.path = l.dirs[static_cast<size_t>(rng_.Range(1, static_cast<int64_t>(l.dirs.size()) - 1))];
    out->push_back(s);
  } else if (name == "clash") {
    int other = OtherDevice(dev);
    if (devices_[static_cast<size_t>(other)]->root_away) return;
    std::string p = FreshPath(dev, rng_.Pick(l.dirs), 0);
    out->push_back(write("create", dev, p));
    out->push_back(write("create", other, p + "/inside" + std::to_string(rng_.Range(0, 9)) + ".txt"));
  } else if (name == "edit2" || name == "deledit" || name == "edit3") {
    if (l.files.empty()) return;
    std::string p = rng_.Pick(l.files);
    std::vector<int> on_devs = {dev, OtherDevice(dev)};
    if (name == "edit3") on_devs = {0, 1, 2};
    for (size_t i = 0; i < on_devs.size(); ++i) {
      Device& o = *devices_[static_cast<size_t>(on_devs[i])];
      struct stat st;
      if (o.root_away || lstat((o.root + p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    }
    for (size_t i = 0; i < on_devs.size(); ++i) {
      if (name == "deledit" && i == 0) {
        Step s = step("delete", on_devs[i]);
        s.path = p;
        out->push_back(s);
      } else {
        out->push_back(write("overwrite", on_devs[i], p));
      }
    }
  } else if (name == "pushwrite") {
    // The second write lands about when the first one's bytes reach that
    // device: before, during or just after they are placed.
    if (l.files.empty()) return;
    std::string p = rng_.Pick(l.files);
    int other = OtherDevice(dev);
    Device& o = *devices_[static_cast<size_t>(other)];
    struct stat st;
    if (o.root_away || lstat((o.root + p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Step first = write(rng_.Chance(50) ? "overwrite" : "append", dev, p);
    if (first.kind == "append") first.size = std::max<int64_t>(16, first.size / 4);
    out->push_back(first);
    static const char* kinds[] = {"overwrite", "append", "truncate"};
    Step s = write(kinds[rng_.Range(0, 2)], other, p);
    s.ms = later(200, 3000);
    if (s.kind == "append") s.size = std::max<int64_t>(16, s.size / 4);
    if (s.kind == "truncate") {
      s.cseed = 0;
      s.size = st.st_size > 32 && rng_.Chance(80) ? rng_.Range(16, st.st_size - 1) : 0;
    }
    out->push_back(s);
  } else if (name == "editmove") {
    // Two edits of one file at nearly the same moment, the folder that
    // holds it moved by one of the two a second or so later, and the third
    // device killed while that spreads.
    std::vector<std::string> deep;
    for (const std::string& f : l.files) {
      if (!Parent(f).empty()) deep.push_back(f);
    }
    if (deep.empty()) return;
    std::string p = rng_.Pick(deep);
    int other = OtherDevice(dev);
    Device& o = *devices_[static_cast<size_t>(other)];
    struct stat st;
    if (o.root_away || lstat((o.root + p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    out->push_back(write("overwrite", other, p));
    Step mine = write("overwrite", dev, p);
    mine.ms = later(0, 50);
    out->push_back(mine);
    // The folder moved: one of the file's folders, into another folder
    // outside it, or renamed where it is.
    std::vector<std::string> ups;
    for (std::string u = Parent(p); !u.empty(); u = Parent(u)) ups.push_back(u);
    std::string folder = rng_.Pick(ups);
    std::string to = rng_.Pick(l.dirs);
    if (to == folder || to.compare(0, folder.size() + 1, folder + "/") == 0) to = Parent(folder);
    Step mv = step("rename", dev);
    mv.ms = later(500, 2000);
    mv.path = folder;
    mv.path2 = to == Parent(folder) ? FreshPath(dev, to, 0) : to + "/" + Base(folder);
    out->push_back(mv);
    if (devices_.size() >= 3 && o_.kinds.count("kill")) {
      int third = 3 - dev - other;
      Step k = step("kill", third);
      k.ms = mv.ms + rng_.Range(0, 1000);
      out->push_back(k);
      Step back = step("start", third);
      back.ms = k.ms + rng_.Range(1000, 6000);
      out->push_back(back);
    }
  } else if (name == "rofile") {
    if (l.files.empty()) return;
    Step s = step("chmod", dev);
    s.path = rng_.Pick(l.files);
    s.mode = 0400;
    out->push_back(s);
  } else if (name == "readonly" || name == "mode000") {
    if (l.dirs.size() < 2) return;
    Step s = step("chmod", dev);
    s.path = l.dirs[static_cast<size_t>(rng_.Range(1, static_cast<int64_t>(l.dirs.size()) - 1))];
    s.mode = name == "readonly" ? 0555 : 0;
    out->push_back(s);
    if (name == "mode000") {
      Step back = s;
      back.ms = later(2000, 8000);
      back.mode = 0700;
      out->push_back(back);
    }
  } else if (name == "link") {
    if (l.dirs.size() < 2) return;
    Step s = step("link", dev);
    s.path = l.dirs[static_cast<size_t>(rng_.Range(1, static_cast<int64_t>(l.dirs.size()) - 1))];
    out->push_back(s);
  } else if (name == "kill") {
    if (!d.running) return;
    out->push_back(step("kill", dev));
    Step s = step("start", dev);
    s.ms = later(1000, 6000);
    out->push_back(s);
  } else if (name == "stop") {
    if (!d.Answers()) return;
    out->push_back(step("stop", dev));
    Step s = step("cont", dev);
    s.ms = later(1000, 8000);
    out->push_back(s);
  } else if (name == "norows") {
    if (!d.Answers()) return;
    Step s = step("refuse", dev);
    s.peer = OtherDevice(dev);
    out->push_back(s);
    Step back = s;
    back.kind = "allow";
    back.ms = later(5000, 40000);
    out->push_back(back);
  } else if (name == "moveroot") {
    if (d.root_away) return;
    out->push_back(step("away", dev));
    Step s = step("back", dev);
    s.ms = later(1000, 6000);
    out->push_back(s);
  }
}

// ---------------------------------------------------------------------------
// Applying a step

void Storm::Written(const std::string& hash, const std::string& where) {
  ever_.insert(hash);
  // Empty files all look alike: only bytes name a version.
  if (hash.compare(0, 2, "0:") != 0) must_[hash] = where;
}

void Storm::Superseded(const std::string& hash) { must_.erase(hash); }

// Everything under a path (moved out of the tree first) is gone by the
// storm's own hand.
void Storm::SupersedeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    std::string bytes;
    if (ReadFile(path, &bytes)) Superseded(Hash(bytes));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  chmod(path.c_str(), 0700);
  Snapshot s = Take(path);
  for (const auto& e : s) {
    if (e.second.type == 'f') Superseded(e.second.hash);
  }
  // A folder left unreadable inside is read once more after its mode is
  // put back.
  for (const auto& e : s) {
    if (e.second.type == 'd') chmod((path + e.first).c_str(), 0700);
  }
  s = Take(path);
  for (const auto& e : s) {
    if (e.second.type == 'f') Superseded(e.second.hash);
  }
}

void Storm::Note(const Step& s, const std::string& result) {
  for (const std::string* p : {&s.path, &s.path2}) {
    std::istringstream parts(*p);
    std::string c;
    while (std::getline(parts, c, '/')) {
      names_.insert(c);
      AddOriginals(c, &names_);
    }
  }
  std::string line = s.Line();
  log_.push_back(line);
  if (o_.verbose) std::cout << line << "  # " << result << std::endl;
}

void Storm::Apply(const Step& s) {
  Device& d = *devices_[static_cast<size_t>(s.dev)];
  std::string at = d.root + s.path;
  std::string where = d.name + ":" + Escape(s.path) + " (step " + std::to_string(log_.size()) + ")";
  std::string result = "ok";
  if (s.kind == "create") {
    if (d.root_away) result = "root away";
    else if (!MkdirP(Parent(at))) result = std::string("mkdir: ") + strerror(errno);
    else {
      int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        result = std::string("open: ") + strerror(errno);
      } else {
        std::string bytes = Bytes(s.cseed, s.size);
        if (!WriteAll(fd, bytes, 0)) result = std::string("write: ") + strerror(errno);
        if (s.mtime) {
          struct timespec t[2] = {{s.mtime, 0}, {s.mtime, 0}};
          futimens(fd, t);
        }
        struct stat st;
        fstat(fd, &st);
        close(fd);
        if (st.st_nlink > 0) Written(Hash(bytes), where);
      }
    }
  } else if (s.kind == "overwrite" || s.kind == "append" || s.kind == "truncate") {
    // The bytes replaced are those of the file opened, whatever the kernel
    // did to the name meanwhile.
    int fd = d.root_away ? -1 : open(at.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    std::string old;
    struct stat st;
    if (fd < 0) {
      result = d.root_away ? "root away" : std::string("open: ") + strerror(errno);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadFd(fd, &old)) {
      result = "not a readable file";
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      bool ok = true;
      if (s.kind == "overwrite") {
        ok = ftruncate(fd, 0) == 0 && WriteAll(fd, Bytes(s.cseed, s.size), 0);
      } else if (s.kind == "append") {
        ok = WriteAll(fd, Bytes(s.cseed, s.size), static_cast<off_t>(old.size()));
      } else {
        ok = ftruncate(fd, std::min<int64_t>(s.size, static_cast<int64_t>(old.size()))) == 0;
      }
      if (!ok) result = std::string("write: ") + strerror(errno);
      std::string now;
      ReadFd(fd, &now);
      fstat(fd, &st);
      close(fd);
      if (now == old) {
        // The bytes are as they were (nothing added, a cut to the length
        // the file had): the step wrote no version of its own, and these
        // bytes keep the standing they had. An empty append does not even
        // change the file's times, so a deletion made elsewhere meanwhile
        // rightly takes the file with them.
        result += " (bytes unchanged)";
      } else {
        Superseded(Hash(old));
        // Written into a file the kernel had unlinked meanwhile: nobody can
        // see these bytes, so nobody need keep them.
        if (st.st_nlink > 0) Written(Hash(now), where);
        else result += " (file was replaced meanwhile)";
      }
    }
  } else if (s.kind == "touch") {
    struct timespec t[2] = {{s.mtime, 0}, {s.mtime, 0}};
    if (utimensat(AT_FDCWD, at.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
      result = std::string("utimensat: ") + strerror(errno);
  } else if (s.kind == "rename") {
    std::string to = d.root + s.path2;
    if (d.root_away) result = "root away";
    else if (renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      result = std::string("rename: ") + strerror(errno);
  } else if (s.kind == "delete") {
    // Moved out of the tree first, so that what is deleted is exactly what
    // is read.
    std::string trash = scratch_ + "/trash" + std::to_string(++trash_);
    if (d.root_away) result = "root away";
    else if (rename(at.c_str(), trash.c_str()) != 0)
      result = std::string("rename: ") + strerror(errno);
    else {
      SupersedeTree(trash);
      RemoveTree(trash);
    }
  } else if (s.kind == "chmod") {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || s.mode == 0400))
      result = "not a folder";
    else if (chmod(at.c_str(), static_cast<mode_t>(s.mode)) != 0)
      result = std::string("chmod: ") + strerror(errno);
    else if (s.mode == 0)
      chmod_back_.push_back({s.dev, s.path});
  } else if (s.kind == "link") {
    std::string trash = scratch_ + "/trash" + std::to_string(++trash_);
    if (rename(at.c_str(), trash.c_str()) != 0) {
      result = std::string("rename: ") + strerror(errno);
    } else {
      SupersedeTree(trash);
      RemoveTree(trash);
      if (symlink((outside_ + "/link-target").c_str(), at.c_str()) != 0)
        result = std::string("symlink: ") + strerror(errno);
    }
  } else if (s.kind == "kill") {
    if (d.running) {
      if (d.stopped) kill(d.host->pid(), SIGCONT);
      d.host->Kill();
      d.running = d.stopped = false;
    } else {
      result = "not running";
    }
  } else if (s.kind == "start") {
    if (d.running) result = "running";
    else if (!StartDevice(&d)) Fail(d.name + " did not start again after kill -9");
    else MeetAll(&d);
  } else if (s.kind == "stop") {
    if (!d.Answers()) result = "not running";
    else {
      kill(d.host->pid(), SIGSTOP);
      d.stopped = true;
    }
  } else if (s.kind == "cont") {
    if (!d.running || !d.stopped) result = "not stopped";
    else {
      kill(d.host->pid(), SIGCONT);
      d.stopped = false;
    }
  } else if (s.kind == "refuse" || s.kind == "allow") {
    const bool refuse = s.kind == "refuse";
    if (s.peer < 0 || s.peer >= static_cast<int64_t>(devices_.size()) || s.peer == s.dev) {
      result = "no such peer";
    } else if (!d.Answers()) {
      result = "not running";
    } else {
      const Device& p = *devices_[static_cast<size_t>(s.peer)];
      std::string answer = d.Ask("refuse-finds " + p.uuid + (refuse ? " 100000" : " 0"));
      if (answer != "ok") result = "refuse-finds: " + answer;
      else if (refuse) d.refusing.insert(s.peer);
      else d.refusing.erase(s.peer);
    }
  } else if (s.kind == "away") {
    if (rename(d.root.c_str(), d.away.c_str()) != 0) result = std::string("rename: ") + strerror(errno);
    else d.root_away = true;
  } else if (s.kind == "back") {
    if (!d.root_away) {
      result = "not away";
    } else {
      if (renameat2(AT_FDCWD, d.away.c_str(), AT_FDCWD, d.root.c_str(), RENAME_NOREPLACE) != 0) {
        Fail("a folder was made where " + d.name + "'s root was while it was moved away (" +
             strerror(errno) + ")");
        std::string made = scratch_ + "/made-while-away" + std::to_string(++trash_);
        rename(d.root.c_str(), made.c_str());
        rename(d.away.c_str(), d.root.c_str());
      }
      d.root_away = false;
    }
  } else {
    result = "unknown step";
  }
  Note(s, result);
}

// ---------------------------------------------------------------------------
// Quiescence and checks

// Every device is asked to sync again and again until every root is the same
// and every kernel says it has nothing to do, and that has held for --quiet
// seconds; false after --settle seconds.
bool Storm::Settle(const char* phase) {
  auto start = Clock::now();
  auto changed = start;
  std::vector<Snapshot> prev;
  for (;;) {
    for (auto& d : devices_) d->Ask("sync-once " + std::to_string(d->sync));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<Snapshot> now;
    for (auto& d : devices_) now.push_back(Take(d->root));
    // A device with a link where the others have a folder cannot take what
    // they hold there: its tree says so (changes left), and rightly.
    std::vector<bool> has_link;
    for (const Snapshot& s : now) {
      bool l = false;
      for (const auto& e : s) l = l || e.second.type == 'l';
      has_link.push_back(l);
    }
    DropLinked(&now);
    if (now != prev) {
      changed = Clock::now();
      prev = now;
    }
    bool same = true, idle = true;
    for (size_t i = 1; i < now.size(); ++i) same = same && now[i] == now[0];
    for (size_t i = 0; i < devices_.size(); ++i) {
      // "ok" indexing downloading uploading changes-left
      std::istringstream st(devices_[i]->Ask("tree-status " + std::to_string(devices_[i]->tree)));
      std::string ok;
      long index = -1, down = -1, up = -1, left = -1;
      st >> ok >> index >> down >> up >> left;
      // A link on any device leaves changes its peers' folders cannot pass
      // to it (and the link device's own rows of what it replaced).
      bool any_link = std::find(has_link.begin(), has_link.end(), true) != has_link.end();
      if (ok != "ok" || index != 0 || down != 0 || up != 0 || (left != 0 && !any_link)) {
        idle = false;
      }
    }
    auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - changed).count();
    auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (same && idle && quiet >= o_.quiet) {
      std::cout << phase << ": converged after " << spent << " s" << std::endl;
      return true;
    }
    if (spent > o_.settle) {
      std::cout << phase << ": no convergence after " << spent << " s ("
                << (same ? "roots equal" : "roots differ") << ", unchanged for " << quiet
                << " s)" << std::endl;
      for (auto& d : devices_) {
        std::string status = d->Ask("tree-status " + std::to_string(d->tree));
        std::cout << "  " << d->name << " tree-status: " << status << std::endl;
        if (status.empty()) DumpStacks(d.get());
      }
      for (const std::string& line : Differences(now)) std::cout << "  " << line << std::endl;
      return false;
    }
  }
}

void Storm::DumpStacks(Device* d) {
  const char kGdb[] = "/usr/bin/gdb";
  if (!d->Answers()) return;
  // A kernel that ended by itself is a zombie until the storm waits for it.
  std::ifstream stat("/proc/" + std::to_string(d->host->pid()) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  if (state == "Z") {
    std::cout << "  " << d->name << " has ended by itself: its log says why" << std::endl;
    return;
  }
  if (access(kGdb, X_OK) != 0) return;
  const std::string out = dir_ + "/" + d->name + ".stacks";
  const std::string cmd = std::string(kGdb) + " -p " + std::to_string(d->host->pid()) +
                          " -batch -ex 'thread apply all bt' > '" + out + "' 2>&1";
  if (system(cmd.c_str()) == 0) {
    std::cout << "  " << d->name << " gave no answer: its threads are in " << out << std::endl;
  }
}

// Where the roots differ from the first one, at most 20 lines per root.
std::vector<std::string> Storm::Differences(const std::vector<Snapshot>& snaps) {
  std::vector<std::string> out;
  for (size_t i = 1; i < snaps.size(); ++i) {
    int shown = 0;
    std::set<std::string> paths;
    for (const auto& e : snaps[0]) paths.insert(e.first);
    for (const auto& e : snaps[i]) paths.insert(e.first);
    for (const std::string& p : paths) {
      auto a = snaps[0].find(p), b = snaps[i].find(p);
      std::string ea = a == snaps[0].end() ? "absent" : a->second.Text();
      std::string eb = b == snaps[i].end() ? "absent" : b->second.Text();
      if (ea == eb) continue;
      if (++shown <= 20)
        out.push_back("roots differ at " + Escape(p) + ": " + devices_[0]->name + " " + ea + ", " +
                      devices_[i]->name + " " + eb);
    }
    if (shown > 20) out.push_back(std::to_string(shown - 20) + " more differences");
  }
  return out;
}

bool Storm::Check() {
  std::vector<Snapshot> snaps;
  for (auto& d : devices_) snaps.push_back(Take(d->root));
  std::set<std::string> beyond_links = DropLinked(&snaps);
  for (const std::string& d : Differences(snaps)) Fail(d);
  for (size_t i = 0; i < snaps.size(); ++i) {
    std::map<std::string, std::string> by_hash;
    for (const auto& e : snaps[i])
      if (e.second.type == 'f') by_hash[e.second.hash] = e.first;
    int shown = 0;
    for (const auto& m : must_) {
      if (by_hash.count(m.first) || beyond_links.count(m.first)) continue;
      if (++shown <= 20)
        Fail(devices_[i]->name + " lacks the version " + m.first + " written at " + m.second);
    }
    if (shown > 20) Fail(devices_[i]->name + " lacks " + std::to_string(shown - 20) + " more versions");
    for (const auto& e : snaps[i]) {
      if (e.second.type == 'f' && e.second.hash.compare(0, 2, "0:") != 0 && !ever_.count(e.second.hash))
        Fail(devices_[i]->name + " holds bytes the storm never wrote at " + Escape(e.first) + " (" +
             e.second.hash + ")");
    }
  }
  for (size_t i = 0; i < snaps.size(); ++i) {
    for (const auto& e : snaps[i]) {
      if (!Given(Base(e.first), names_))
        Fail(devices_[i]->name + " holds a name the storm never gave: " + Escape(e.first));
    }
  }
  for (auto& d : devices_) {
    DIR* dir = opendir(d->root.c_str());
    while (dir != nullptr) {
      dirent* e = readdir(dir);
      if (e == nullptr) break;
      std::string name = e->d_name;
      if (name.compare(0, 5, ".yttm") == 0) {
        Snapshot left = Take(d->root + "/" + name);
        Fail(d->name + " left the in-flight folder " + name + " holding " +
             std::to_string(left.size()) + " entries");
      }
    }
    if (dir != nullptr) closedir(dir);
  }
  if (Fingerprint(outside_) != outside_before_) Fail("something outside the roots changed");
  for (auto& d : devices_) {
    std::ifstream in(d->log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
        Fail(d->name + "'s log has a sanitizer report: " + line);
        // The report itself, so that a run whose folders are gone still
        // says where it happened.
        for (int shown = 0; shown < 40 && std::getline(in, line); ++shown) {
          std::cout << "  " << d->name << ": " << line << std::endl;
        }
        break;
      }
    }
  }
  // The temporary folder holds only what the storm made.
  std::set<std::string> known = {"scratch", "outside", "ops.log"};
  for (auto& d : devices_) {
    known.insert(Base(d->home));
    known.insert(Base(d->root));
    known.insert(Base(d->log));
    known.insert(d->name + ".stacks");
  }
  DIR* top = opendir(dir_.c_str());
  while (top != nullptr) {
    dirent* e = readdir(top);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != ".." && !known.count(name)) Fail("something made " + Escape(name) + " beside the roots");
  }
  if (top != nullptr) closedir(top);
  return failures_.empty();
}

int Storm::Run() {
  std::vector<Step> plan;
  if (!o_.replay.empty()) {
    std::ifstream in(o_.replay);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      Step s;
      if (!Step::Parse(line, &s) || s.dev < 0 || s.dev >= o_.devices) {
        std::cout << "bad step: " << line << std::endl;
        return 2;
      }
      plan.push_back(s);
    }
    std::stable_sort(plan.begin(), plan.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
  }
  if (!Setup()) {
    std::cout << "could not start and pair the kernels" << std::endl;
    return 2;
  }
  std::cout << "storm in " << dir_ << std::endl;
  began_ = Clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_).count();
  };
  std::vector<Step> pending;  // generated, not yet due
  size_t next = 0;
  int64_t next_gen = 0;
  for (;;) {
    int64_t ms = elapsed();
    if (o_.replay.empty()) {
      if (ms >= next_gen && ms < o_.seconds * 1000) {
        Generate(ms, &pending);
        next_gen = ms + rng_.Range(o_.interval_ms / 4, o_.interval_ms * 7 / 4);
      }
      std::stable_sort(pending.begin(), pending.end(),
                       [](const Step& a, const Step& b) { return a.ms < b.ms; });
      while (!pending.empty() && pending.front().ms <= ms) {
        Apply(pending.front());
        pending.erase(pending.begin());
      }
      if (ms >= o_.seconds * 1000 && pending.empty()) break;
      if (ms >= o_.seconds * 1000) {
        // What was left to undo is done now.
        for (Step& s : pending) s.ms = ms;
      }
    } else {
      while (next < plan.size() && plan[next].ms <= ms) Apply(plan[next++]);
      if (next == plan.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Faults end with the storm: every kernel runs, every root is in place.
  for (auto& d : devices_) {
    if (d->stopped) {
      kill(d->host->pid(), SIGCONT);
      d->stopped = false;
    }
    for (int64_t peer : std::set<int64_t>(d->refusing)) {
      Step s;
      s.ms = elapsed();
      s.kind = "allow";
      s.dev = static_cast<int>(&d - &devices_[0]);
      s.peer = peer;
      Apply(s);
    }
    if (!d->running && !StartDevice(d.get())) Fail(d->name + " did not start again");
    else MeetAll(d.get());
    if (d->root_away) {
      Step s;
      s.ms = elapsed();
      s.kind = "back";
      s.dev = static_cast<int>(&d - &devices_[0]);
      Apply(s);
    }
  }
  for (auto& c : chmod_back_) chmod((devices_[static_cast<size_t>(c.first)]->root + c.second).c_str(), 0700);
  // A folder made 000 and then moved (with its parent) is not found at the
  // name its change back was given: every folder still at 000 is given back.
  for (auto& d : devices_) OpenUnreadable(d->root);
  std::cout << log_.size() << " steps; " << must_.size() << " versions to keep" << std::endl;

  bool running_converged = Settle("running kernels");
  if (!running_converged) Fail("the running kernels did not converge");
  // A restart reads every tree afresh: it must reach what the running
  // kernels reached and lose nothing. One device at a time, so that each
  // comes back among peers that kept running.
  for (auto& d : devices_) {
    if (d->running && d->host->Quit() != 0) Fail(d->name + "'s kernel did not shut down cleanly");
    d->running = false;
    if (!StartDevice(d.get())) Fail(d->name + " did not start after the storm");
    MeetAll(d.get());
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  if (!Settle("after a restart")) Fail("the kernels did not converge after a restart");
  bool ok = Check() && running_converged;

  std::string ops = dir_ + "/ops.log";
  {
    std::ofstream out(ops);
    out << "# " << o_.command_line << "\n";
    for (const std::string& l : log_) out << l << "\n";
  }
  std::string run = o_.replay.empty() ? "seed " + std::to_string(o_.seed) : "replay of " + o_.replay;
  if (ok) {
    std::cout << "PASS " << run << std::endl;
    // The kernels stop before their folders go: a running one still writes
    // into them while they are removed.
    for (auto& d : devices_) {
      if (!d->running || d->stopped) continue;
      d->host->Quit();
      d->running = false;
    }
    if (!o_.keep) RemoveTree(dir_);
    return 0;
  }
  std::cout << "FAIL " << run << " (" << failures_.size() << " faults); the steps:\n";
  for (const std::string& l : log_) std::cout << "  " << l << "\n";
  std::cout << "folders and logs kept in " << dir_ << "\nreplay: " << o_.command_line
            << " --replay " << ops << std::endl;
  return 1;
}

void Usage(const char* argv0) {
  std::cout << "usage: " << argv0
            << " [--seed N] [--seconds S] [--devices 2|3] [--ops LIST] [--faults LIST]\n"
               "   [--max-kib N] [--interval-ms N] [--settle S] [--quiet S] [--replay FILE]\n"
               "   [--host PATH] [--modes] [--as-root] [--keep] [--verbose]\n"
               "--modes: permission bits of files and folders must agree too.\n"
               "Started as root, the storm and its kernels run as nobody (folder modes bind\n"
               "an ordinary user only) unless --as-root is given.\n"
               "LIST: names joined by ',', or default, all, none, or +name/-name against the default.\n";
  for (int fault = 0; fault < 2; ++fault) {
    std::cout << (fault ? "faults:\n" : "operations:\n");
    for (const Kind& k : kKinds) {
      if (k.fault != static_cast<bool>(fault)) continue;
      printf("  %-11s %-8s %s\n", k.name, k.on_by_default ? "default" : "", k.what);
    }
  }
}

// Turns a LIST for operations (fault false) or faults into names.
bool Select(const std::string& list, bool fault, std::set<std::string>* out) {
  std::set<std::string> chosen;
  std::vector<std::string> words;
  std::istringstream in(list);
  std::string w;
  while (std::getline(in, w, ',')) {
    if (!w.empty()) words.push_back(w);
  }
  bool relative = words.empty() || words[0][0] == '+' || words[0][0] == '-';
  for (const Kind& k : kKinds) {
    if (k.fault == fault && relative && k.on_by_default) chosen.insert(k.name);
  }
  for (const std::string& word : words) {
    if (word == "default" || word == "all" || word == "none") {
      for (const Kind& k : kKinds) {
        if (k.fault == fault && (word == "all" || (word == "default" && k.on_by_default)))
          chosen.insert(k.name);
      }
      continue;
    }
    bool drop = word[0] == '-';
    std::string name = word[0] == '+' || word[0] == '-' ? word.substr(1) : word;
    const Kind* k = FindKind(name);
    if (k == nullptr || k->fault != fault) {
      std::cout << "unknown " << (fault ? "fault" : "operation") << ": " << name << std::endl;
      return false;
    }
    if (drop) chosen.erase(name);
    else chosen.insert(name);
  }
  out->insert(chosen.begin(), chosen.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  umask(077);
  Options o;
  std::string ops = "default", faults = "default";
  std::ostringstream cmd;
  cmd << argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      Usage(argv[0]);
      return 0;
    }
    if (k == "--keep") {
      o.keep = true;
      cmd << " " << k;
      continue;
    }
    if (k == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (k == "--modes" || k == "--as-root") {
      (k == "--modes" ? g_modes : o.as_root) = true;
      cmd << " " << k;
      continue;
    }
    if (i + 1 >= argc) {
      Usage(argv[0]);
      return 2;
    }
    std::string v = argv[++i];
    if (k != "--replay") cmd << " " << k << " '" << v << "'";
    if (k == "--seed") o.seed = strtoull(v.c_str(), nullptr, 10);
    else if (k == "--seconds") o.seconds = atoi(v.c_str());
    else if (k == "--devices") o.devices = atoi(v.c_str());
    else if (k == "--ops") ops = v;
    else if (k == "--faults") faults = v;
    else if (k == "--max-kib") o.max_kib = std::max<int64_t>(1, atoll(v.c_str()));
    else if (k == "--interval-ms") o.interval_ms = std::max(4, atoi(v.c_str()));
    else if (k == "--settle") o.settle = atoi(v.c_str());
    else if (k == "--quiet") o.quiet = atoi(v.c_str());
    else if (k == "--replay") o.replay = v;
    else if (k == "--host") o.host = v;
    else {
      Usage(argv[0]);
      return 2;
    }
  }
  if (o.devices < 2 || o.devices > 3) {
    std::cout << "--devices is 2 or 3" << std::endl;
    return 2;
  }
  if (!Select(ops, false, &o.kinds) || !Select(faults, true, &o.kinds)) return 2;
  if (!o.host.empty()) HostProcess::program() = o.host;
  if (HostProcess::program().empty()) {
    std::cout << "no kernel host: give --host PATH" << std::endl;
    return 2;
  }
  o.command_line = cmd.str();
  if (geteuid() == 0 && !o.as_root) {
    // Unreadable and read-only folders stop only an ordinary user. A build
    // in a folder only root may enter stays root.
    if (!HostProcess::MayRun(65534, HostProcess::program())) {
      std::cout << "nobody may not run " << HostProcess::program()
                << ": the storm runs as root, where folder modes do not bind" << std::endl;
    } else if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      std::cout << "could not become nobody: " << strerror(errno) << std::endl;
      return 2;
    }
  }
  if (!o.replay.empty()) std::cout << "replay of " << o.replay << "; ";
  std::cout << "seed " << o.seed << ", " << o.seconds << " s, " << o.devices << " devices; mix:";
  for (const std::string& k : o.kinds) std::cout << " " << k;
  std::cout << std::endl;
  Storm storm(o);
  return storm.Run();
}
