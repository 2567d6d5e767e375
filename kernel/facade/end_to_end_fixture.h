// The fixture of the end-to-end tests: real folders kept identical by kernels
// in separate processes, each in the test-only host with its own home folder
// and ports on 127.0.0.1. A change is made on disk, as a user would make it,
// and a test waits until every device's folder shows it.
#ifndef YT_KERNEL_FACADE_END_TO_END_FIXTURE_H_
#define YT_KERNEL_FACADE_END_TO_END_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/host/host_process.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/string_util.h"
#include "kernel/values/sync_util.h"

namespace yt {
namespace kernel_test {

constexpr char kAccount[] = "e2e-account-Pass";

// A folder's visible content: path -> file bytes, or "/" for a folder. The
// kernel's own entries (".yttm*", ".yaltor.meta") are left out.
using Snapshot = std::map<std::string, std::string>;

inline bool Internal(const std::string& name) {
  return name.compare(0, 5, ".yttm") == 0 || name == ".yaltor.meta";
}

inline void Walk(const std::string& root, const std::string& rel, Snapshot* out) {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || Internal(name)) continue;
    std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "/";
      Walk(root, path, out);
    } else {
      std::ifstream in(root + path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      (*out)[path] = bytes.str();
    }
  }
  closedir(d);
}

inline Snapshot Take(const std::string& root) {
  Snapshot s;
  Walk(root, "", &s);
  return s;
}

inline std::string Describe(const Snapshot& s) {
  std::ostringstream out;
  for (const auto& e : s) {
    out << e.first << " ";
    if (e.second == "/") out << "(folder)";
    else if (e.second.size() <= 40) out << "\"" << e.second << "\"";
    else out << e.second.size() << " bytes";
    out << "\n";
  }
  return out.str();
}

// The name a conflict copy of these bytes takes when they are set aside
// from path: it follows from the bytes, the same on every device.
inline std::string CopyOf(const std::string& path, const std::string& bytes) {
  std::string sha1;
  Sha1Hex(bytes, &sha1);
  return ConflictPathForVersion(path, sha1, 0);
}

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The rows of a host's answer ("ok a:b:c d:e:f ..."), each split at ':'.
inline std::vector<std::vector<std::string>> Rows(const std::string& answer) {
  std::istringstream words(answer.compare(0, 2, "ok") == 0 ? answer.substr(2) : answer);
  std::vector<std::vector<std::string>> rows;
  std::string row;
  while (words >> row) {
    std::vector<std::string> f;
    std::istringstream parts(row);
    std::string part;
    while (std::getline(parts, part, ':')) f.push_back(part);
    rows.push_back(std::move(f));
  }
  return rows;
}

// Thrown when a device's host could not start, ended by itself or stopped
// answering: the test ends at once with the reason (the test framework
// reports it as a failure and the fixture shows the host's log), instead of
// asking a host that is gone until every deadline has passed.
struct HostEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Device {
  std::string name;
  std::string passphrase;
  std::string home;
  std::string root;  // the sync folder
  std::string log;
  int32_t discover = 0, route = 0, data = 0, broadcast = 0;
  // Whether the fixture drew the discover port (the test gave none): one
  // that another program took meanwhile may then be drawn again.
  bool discover_drawn = false;
  // Where the LAN search goes (the host's default when empty), and the
  // network namespace the host runs in (none when empty).
  std::string group, netns;
  // The 127.0.0.x its connections leave from and others reach it at
  // (127.0.0.1, unbound, when empty).
  std::string address;
  std::string Address() const { return address.empty() ? "127.0.0.1" : address; }
  // "on" or "off": whether a new device of the account waits for the user's
  // yes (the host process's default, off, when empty).
  std::string confirm;
  // Where its backup targets are made (the host's default under its home
  // when empty).
  std::string backup_root;
  // The user the host runs as (0: the test's own).
  uid_t user = 0;
  // Files of one GET or PUT (the kernel's own when 0).
  int32_t files_per_transfer = 0;
  // Seconds its calendar clock is set apart from the computer's.
  int64_t clock_offset = 0;
  std::string uuid;
  int32_t sync = -1;
  int32_t tree = -1;
  std::unique_ptr<HostProcess> host;

  // The host's answer. A host that ended by itself, or that gave no answer
  // within a minute (it answers every command at once, even under load),
  // ends the test; one the test stopped answers nothing.
  std::string Ask(const std::string& command) {
    std::string answer = host->Ask(command);
    if (!answer.empty() || host->pid() <= 0) return answer;
    std::string how;
    if (!host->Ended(&how)) how = "gave no answer within a minute";
    throw HostEnded(name + "'s host " + how + " (asked \"" + command + "\")");
  }
  // The uuid of the device's tree of the shared sync.
  std::string TreeUuid() {
    // id:uuid:device_id:status:root
    for (const std::vector<std::string>& f : Rows(Ask("trees " + std::to_string(sync)))) {
      if (f.size() >= 3 && atoi(f[0].c_str()) == tree) return f[1];
    }
    return "";
  }
};

// Whether the answer to command on `on` holds text.
inline bool Lists(Device& on, const std::string& command, const std::string& text) {
  return on.Ask(command).find(text) != std::string::npos;
}

// The columns of the device's row on `on` (id, uuid, name, is_mine,
// status); empty when it has none.
inline std::vector<std::string> DeviceRowOn(Device& on, const std::string& uuid) {
  for (const std::vector<std::string>& f : Rows(on.Ask("devices"))) {
    if (f.size() == 5 && f[1] == uuid) return f;
  }
  return {};
}

// How many lines of the device's log hold text.
inline int LogCount(const Device& d, const std::string& text) {
  std::ifstream in(d.log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

inline bool LogHas(const Device& d, const std::string& text) { return LogCount(d, text) > 0; }

// The main database file under a device's home folder; empty when none.
inline std::string FindDatabase(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      found = FindDatabase(path);
    } else if (name == "Yaltor.db") {
      found = path;
    }
    if (!found.empty()) break;
  }
  closedir(d);
  return found;
}

// Runs sql on the device's main database (the device stopped, or only to
// read); the first column of the last row, or "" when none.
inline std::string OnDatabase(const Device& d, const std::string& sql) {
  const std::string db = FindDatabase(d.home);
  EXPECT_FALSE(db.empty()) << "no database under " << d.home;
  sqlite3* h = nullptr;
  std::string last;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 10000);
    auto take = [](void* out, int n, char** values, char**) {
      if (n > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), take, &last, &error))
        << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
  sqlite3_close(h);
  return last;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_e2e_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& d : devices_) {
      if (d->host) d->host->Kill();
    }
    if (HasFailure()) {
      // The hosts' logs tell what each kernel did.
      for (auto& d : devices_) {
        std::ifstream in(d->log);
        std::string line;
        std::vector<std::string> tail;
        while (std::getline(in, line)) {
          tail.push_back(line);
          if (tail.size() > 40) tail.erase(tail.begin());
        }
        std::cerr << "---- last lines of " << d->name << "'s log\n";
        for (const std::string& l : tail) std::cerr << l << "\n";
      }
    }
    // YT_E2E_KEEP=1 keeps the folders and whole logs for a look afterwards.
    if (getenv("YT_E2E_KEEP") != nullptr) return;
    // A test may leave a folder read-only; without root, rm removes
    // nothing inside it until its owner may write it again.
    std::string cmd = "chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  // broadcast_port: where the device's LAN search is sent (a peer's discover
  // port on 127.0.0.1); 0 for none.
  Device& Launch(const std::string& name, const std::string& passphrase = kAccount,
                 int32_t broadcast_port = 0, int32_t discover_port = 0) {
    Device& d = Add(name, passphrase, broadcast_port, discover_port);
    Start(&d);
    return d;
  }

  // A device of the account that speaks from an address of its own, as
  // devices are told apart by the address they are known at.
  Device& LaunchAt(const std::string& name, const std::string& address) {
    Device& d = Add(name, kAccount, 0, 0);
    d.address = address;
    Start(&d);
    return d;
  }

  // A device made ready to Start, for a test that sets more of it first.
  Device& Add(const std::string& name, const std::string& passphrase, int32_t broadcast_port,
              int32_t discover_port) {
    devices_.emplace_back(new Device);
    Device& d = *devices_.back();
    d.name = name;
    d.passphrase = passphrase;
    d.home = dir_ + "/" + name + "-home";
    d.root = dir_ + "/" + name + "-folder";
    d.log = dir_ + "/" + name + ".log";
    EXPECT_EQ(0, mkdir(d.root.c_str(), 0700));
    d.discover_drawn = discover_port <= 0;
    d.discover = d.discover_drawn ? HostProcess::FreeHostPort(false) : discover_port;
    d.route = HostProcess::FreeHostPort(true);
    d.data = HostProcess::FreeHostPort(true);
    d.broadcast = broadcast_port;
    return d;
  }

  // Starts the device's host and takes the ports it holds. A host that
  // cannot start ends the test at once with its reason (HostEnded), except
  // that a discover port the fixture drew, and another program took before
  // the kernel bound it, is drawn again (the kernel gives up on a taken
  // discover port; the route and data ports it moves itself).
  void Start(Device* d) {
    std::vector<std::string> args = {"--route-port", std::to_string(d->route), "--data-port",
                                      std::to_string(d->data), "--broadcast-port",
                                      std::to_string(d->broadcast)};
    if (!d->group.empty()) args.insert(args.end(), {"--broadcast-group", d->group});
    if (!d->address.empty()) args.insert(args.end(), {"--source-address", d->address});
    if (!d->confirm.empty()) args.insert(args.end(), {"--confirm-new-devices", d->confirm});
    if (!d->backup_root.empty()) args.insert(args.end(), {"--backup-root", d->backup_root});
    if (d->files_per_transfer > 0) {
      args.insert(args.end(), {"--files-per-transfer", std::to_string(d->files_per_transfer)});
    }
    if (d->clock_offset != 0) {
      args.insert(args.end(), {"--clock-offset", std::to_string(d->clock_offset)});
    }
    const std::string taken = "err " + std::to_string(ERR_ADDRESS_IN_USE) + " ";
    for (int tries = 1;; ++tries) {
      d->host.reset(
          new HostProcess(d->home, d->passphrase, args, d->log, d->discover, d->netns, d->user));
      std::string ready = d->host->ReadLine();
      HostProcess::Ready r;
      if (HostProcess::ParseReady(ready, &r)) {
        d->uuid = r.uuid;
        d->discover = r.discover;
        d->route = r.route;
        d->data = r.data;
        return;
      }
      std::string how;
      if (!d->host->Ended(&how)) how = "did not answer";
      d->host->Kill();
      if (ready.compare(0, taken.size(), taken) == 0 && tries < 10 && MayRedraw(*d)) {
        d->discover = HostProcess::FreeHostPort(false);
        continue;
      }
      throw HostEnded(d->name + "'s host did not start: " + (ready.empty() ? how : ready));
    }
  }

  // Whether the device's discover port may change: the fixture drew it and
  // no other device's LAN search is sent to it.
  bool MayRedraw(const Device& d) const {
    if (!d.discover_drawn) return false;
    for (const auto& other : devices_) {
      if (other.get() != &d && other->broadcast == d.discover) return false;
    }
    return true;
  }

  // A creates a sync of its folder; B, told A's address, learns it and adds
  // its own folder to it (unless b_tree is false).
  void ShareFolder(Device& a, Device& b, bool b_tree = true) {
    std::istringstream created(a.Ask("create-sync docs"));
    std::string ok;
    ASSERT_TRUE(created >> ok >> a.sync >> sync_uuid_) << ok;
    std::istringstream tree(a.Ask("create-tree " + std::to_string(a.sync) + " " + a.root));
    ASSERT_TRUE(tree >> ok >> a.tree);
    ASSERT_EQ("ok", ok);
    ASSERT_EQ("ok", a.Ask("add-favorite " + std::to_string(a.tree) + " /"));
    Join(a, b, b_tree);
  }

  // Each learns the other's address, as discovery tells a kernel of a peer
  // it found (again, after a restart).
  void Meet(Device& a, Device& b) {
    ASSERT_EQ("ok", b.Ask("add-device " + a.Address() + " " + std::to_string(a.route)));
    ASSERT_EQ("ok", a.Ask("add-device " + b.Address() + " " + std::to_string(b.route)));
  }

  void Join(Device& a, Device& b, bool b_tree = true) {
    // A device in a network namespace of its own has to find the others.
    if (b.netns.empty()) Meet(a, b);
    std::string syncs;
    ASSERT_TRUE(WaitUntil([&] {
      syncs = b.Ask("syncs");
      return syncs.find(":" + sync_uuid_ + ":") != std::string::npos;
    })) << b.name << " never learnt the sync: " << syncs;
    std::istringstream words(syncs.substr(3));
    std::string w;
    while (words >> w) {
      if (w.find(":" + sync_uuid_ + ":") != std::string::npos) b.sync = atoi(w.c_str());
    }
    if (!b_tree) return;
    std::string ok;
    std::istringstream tree(b.Ask("create-tree " + std::to_string(b.sync) + " " + b.root));
    ASSERT_TRUE(tree >> ok >> b.tree);
    ASSERT_EQ("ok", ok);
    ASSERT_EQ("ok", b.Ask("add-favorite " + std::to_string(b.tree) + " /"));
  }

  // A's device search finds a device of another account (whose LAN search
  // reaches A), and A shares its sync with it at perm (1 read-only, 3
  // read-write).
  void ShareWithStranger(Device& a, int perm) {
    std::string found, run;
    int32_t stranger = -1;
    ASSERT_TRUE(WaitUntil([&] {
      std::istringstream started(a.Ask("discover " + std::to_string(a.sync)));
      std::string ok;
      if (!(started >> ok >> run) || ok != "ok") return false;
      if (!WaitUntil([&] {
            found = a.Ask("discovered " + run);
            return found.compare(0, 11, "ok finished") == 0;
          })) {
        return false;
      }
      stranger = FirstStranger(found);
      return stranger >= 0;
    })) << found;
    ASSERT_EQ("ok", a.Ask("share " + run + " " + std::to_string(stranger) + " " +
                          std::to_string(perm)));
  }

  // The first device that is not of the account among those a device
  // search found: "ok finished 0:name:0100 ..." gives its id.
  static int32_t FirstStranger(const std::string& found) {
    std::istringstream words(found);
    std::string w;
    words >> w >> w;
    while (words >> w) {
      size_t last = w.rfind(':');
      if (last != std::string::npos && w.compare(last + 1, 1, "0") == 0) return atoi(w.c_str());
    }
    return -1;
  }

  // Waits until every device's folder equals want.
  void ExpectEverywhere(const Snapshot& want, const std::vector<Device*>& devices) {
    for (Device* d : devices) {
      Snapshot got;
      EXPECT_TRUE(WaitUntil([&] {
        got = Take(d->root);
        return got == want;
      })) << d->name << " has\n" << Describe(got) << "wanted\n" << Describe(want);
    }
  }

  std::string dir_;
  std::string sync_uuid_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace kernel_test
}  // namespace yt

#endif  // YT_KERNEL_FACADE_END_TO_END_FIXTURE_H_
