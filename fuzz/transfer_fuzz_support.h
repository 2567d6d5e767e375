// Shared by the data-port fuzz targets: two trees and a folder outside them
// under one temporary folder, a tree agent over them, a data-port server on
// its own event loop, and a picture of a folder to compare before and after
// each input.
#ifndef YT_FUZZ_TRANSFER_FUZZ_SUPPORT_H_
#define YT_FUZZ_TRANSFER_FUZZ_SUPPORT_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/test_tree_agent.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace fuzz {

using yt::test::kTreeA;  // id 1, the peer's tree
using yt::test::kTreeB;  // id 2, this device's tree

// Every entry below dir (links as their target text, files with content).
inline void Picture(const std::string& dir, const std::string& rel,
                    std::map<std::string, std::string>* out) {
  DIR* d = opendir((dir + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((dir + path).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink((dir + path).c_str(), target, sizeof(target));
      (*out)[path] = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "dir";
      Picture(dir, path, out);
    } else {
      yt::OsFile f;
      std::string data;
      if (f.Open(dir + path, "rb") == 0) f.ReadAll(&data);
      (*out)[path] = "file:" + data;
    }
  }
  closedir(d);
}

inline std::map<std::string, std::string> Picture(const std::string& dir) {
  std::map<std::string, std::string> out;
  Picture(dir, "", &out);
  return out;
}

inline void Put(const std::string& path, const std::string& data) {
  yt::OsFile f;
  if (f.Open(path, "wb") != 0 || f.Write(data) != static_cast<int64_t>(data.size())) abort();
}

class NullMonitor : public yt::ITaskMonitor {
 public:
  void OnFileTransferred(int32_t) override {}
  void OnFileSkipped(int32_t) override {}
  void OnByteTransferred(int64_t) override {}
  void OnByteSkipped(int64_t) override {}
  void OnFileWillTransfer(const std::string&) override {}
  void AppendFile(const std::string&, const std::string&, const std::string&, int64_t) override {}
};

// Moves each received file into place beneath the tree root, as the sync
// engine does.
class MovingPutHandler : public yt::IPutHandler {
 public:
  explicit MovingPutHandler(const std::string& root) : root_(root) {}
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override {
    if (name == yt::kPushMetaName || real_path.compare(0, root_.size(), root_) != 0) return false;
    return yt::OsRenameBeneath(root_, real_path.substr(root_.size()), name, true) == 0;
  }

 private:
  std::string root_;
};

class TreeAgent : public yt::test::TestTreeAgent {
 public:
  TreeAgent(const std::string& root_a, const std::string& root_b) {
    AddTree(kTreeA, 1, root_a);
    AddTree(kTreeB, 2, root_b);
  }
  yt::IPutHandler* NewPutHandler(const std::string&, const std::string&, const std::string&,
                                 bool) override {
    return new MovingPutHandler(GetTreeRoot(kTreeB));
  }
  yt::IPutHandler* NewUploadHandler(const std::string& uuid, const std::string&) override {
    return new MovingPutHandler(GetTreeRoot(uuid));
  }
  yt::ITaskMonitor* NewTaskMonitor(bool, const std::string&, const std::string&, int32_t,
                                   int64_t) override {
    return new NullMonitor();
  }
};

// base/a and base/b are the trees, base/outside is not in any tree; tree B
// holds a folder link to it.
struct Place {
  Place() {
    yt::OsIgnoreSigpipe();
    // The crypto library sets itself up on first use: here, on this thread,
    // not on the loop thread whose state it would keep past the exit.
    std::string digest;
    yt::Sha1Hex("", &digest);
    char tmpl[] = "/tmp/yt_fuzz_transfer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    base = tmpl;
    root_a = base + "/a";
    root_b = base + "/b";
    outside = base + "/outside";
    if (mkdir(root_a.c_str(), 0700) != 0 || mkdir(outside.c_str(), 0700) != 0) abort();
    Put(root_a + "/mine.txt", "client data");
    Put(outside + "/secret.txt", "secret");
    ResetTreeB();
    agent = new TreeAgent(root_a, root_b);
    port = yt::OsGetRandomTcpPort();
    server.Initialize(port, agent, 0);
    server.SetIdleTimeout(1);
    loop.RegisterVirtualServer(&server);
    if (loop.Startup() != yt::ERR_SUCCESS) abort();
    outside_picture = Picture(outside);
    a_picture = Picture(root_a);
  }
  // Stops the server and removes the folder at process exit.
  void Close() {
    loop.Shutdown();
    loop.UnregisterVirtualServer(&server);
    yt::OsDeleteDirectories(base, true);
  }
  // Tree B as every input finds it.
  void ResetTreeB() {
    yt::OsDeleteDirectories(root_b, true);
    if (mkdir(root_b.c_str(), 0700) != 0 || mkdir((root_b + "/sub").c_str(), 0700) != 0) abort();
    Put(root_b + "/d.bin", "hello");
    Put(root_b + "/sub/e.txt", "e");
    if (symlink(outside.c_str(), (root_b + "/link").c_str()) != 0) abort();
  }
  // Nothing outside the trees changed, and the base holds nothing else.
  void CheckOutside() {
    if (Picture(outside) != outside_picture) abort();
    std::set<std::string> top;
    DIR* d = opendir(base.c_str());
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) top.insert(e->d_name);
    if (d != nullptr) closedir(d);
    for (const std::string& name : top) {
      if (name != "." && name != ".." && name != "a" && name != "b" && name != "outside" &&
          name.compare(0, 6, "client") != 0) {
        abort();
      }
    }
  }

  std::string base, root_a, root_b, outside;
  int port = 0;
  TreeAgent* agent = nullptr;
  yt::TransferServer2 server;
  yt::LibEventBase loop;
  std::map<std::string, std::string> outside_picture, a_picture;
};

}  // namespace fuzz

#endif  // YT_FUZZ_TRANSFER_FUZZ_SUPPORT_H_
