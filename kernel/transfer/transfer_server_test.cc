// The data-port server and the client tasks over 127.0.0.1, on a real event
// loop, against trees in temporary folders.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/tar_header.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/transfer/tree_agent.h"
#include "kernel/transfer/updown_task.h"

namespace yt {
namespace {

using namespace test;  // NOLINT

const char kUnknownTree[] = "cccccccc-1111-2222-3333-444444444444";

// How many download part files lie directly in dir.
size_t PartFiles(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > strlen(kDownloadPartSuffix) &&
        name.compare(name.size() - strlen(kDownloadPartSuffix), std::string::npos,
                     kDownloadPartSuffix) == 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

struct Events {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class RecordingMonitor : public ITaskMonitor {
 public:
  explicit RecordingMonitor(Events* events) : events_(events) {}
  ~RecordingMonitor() override { events_->Add("monitor gone"); }
  void OnFileTransferred(int32_t n) override { events_->Add("transferred"); }
  void OnFileSkipped(int32_t n) override { events_->Add("skipped"); }
  void OnByteTransferred(int64_t n) override { bytes += n; }
  void OnByteSkipped(int64_t n) override {}
  void OnFileWillTransfer(const std::string& name) override { events_->Add("will " + name); }
  void AppendFile(const std::string& local, const std::string& remote, const std::string& path,
                  int64_t length) override {
    events_->Add("list " + path + " " + std::to_string(length));
  }
  std::atomic<int64_t> bytes{0};

 private:
  Events* events_;
};

class FakeTreeAgent;

// Moves each received data file into place, as the sync engine does.
class MovingPutHandler : public IPutHandler {
 public:
  MovingPutHandler(FakeTreeAgent* agent, const std::string& root) : agent_(agent), root_(root) {}
  ~MovingPutHandler() override;
  bool HandleFile(const std::string& name, const std::string& real_path,
                  const std::string& sha1) override;

 private:
  FakeTreeAgent* agent_;
  std::string root_;
};

class FakeTreeAgent : public TestTreeAgent {
 public:
  IPutHandler* NewPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                             const std::string& peer_tree_uuid, bool pair_locked) override {
    // The fake serves pushes into tree B only.
    return new MovingPutHandler(this, GetTreeRoot(kTreeB));
  }
  IPutHandler* NewUploadHandler(const std::string& uuid, const std::string& tmp_dir) override {
    return new MovingPutHandler(this, GetTreeRoot(uuid));
  }
  ITaskMonitor* NewTaskMonitor(bool receiving, const std::string&, const std::string&,
                               int32_t files, int64_t bytes) override {
    events.Add("monitor " + std::to_string(files) + " " + std::to_string(bytes));
    return new RecordingMonitor(&events);
  }
  void GetRefused(int32_t local, int32_t remote) override {
    events.Add("GET refused " + std::to_string(local) + " " + std::to_string(remote));
  }
  void PutRefused(int32_t local, int32_t remote) override {
    events.Add("PUT refused " + std::to_string(local) + " " + std::to_string(remote));
  }

  Events events;

 protected:
  void OnUnlocked() override { events.Add("unlock"); }
};

MovingPutHandler::~MovingPutHandler() {
  agent_->events.Add(agent_->IsLocked(2, 1) ? "handler gone, pair held" : "handler gone");
}

bool MovingPutHandler::HandleFile(const std::string& name, const std::string& real_path,
                                  const std::string& sha1) {
  std::string actual;
  FileSha1(real_path, &actual);
  // The data lies in the request's own in-flight folder: ".yttm" and five
  // digits right under the tree root.
  const std::string prefix = root_ + "/.yttm";
  bool in_flight = real_path.compare(0, prefix.size(), prefix) == 0 &&
                   real_path.size() > prefix.size() + 5 && real_path[prefix.size() + 5] == '/' &&
                   real_path.find_first_not_of("0123456789", prefix.size()) == prefix.size() + 5;
  agent_->events.Add("received " + name + (actual == sha1 ? " sha1 ok" : " sha1 BAD") +
                     (in_flight ? "" : " outside the in-flight folder"));
  // Both ends resolved beneath the root: a folder link in the tree never
  // leads the file out of it.
  if (name != kPushMetaName && real_path.compare(0, root_.size(), root_) == 0) {
    OsRenameBeneath(root_, real_path.substr(root_.size()), name, true);
  }
  return true;
}

class RecordingGetHandler : public IGetHandler {
 public:
  bool HandleFile(const std::string& name, const std::string& sha1) override {
    received.emplace_back(name, sha1);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> received;
};

class TransferServerTest : public TransferFixture<FakeTreeAgent> {
 protected:
  void SetUp() override {
    TransferFixture<FakeTreeAgent>::SetUp();
    if (!HasFatalFailure()) StartServer();
  }

  // Sends raw bytes, half-closes, and returns everything the server sent
  // until it closed.
  std::string RawRequest(const std::string& request, bool half_close = true) {
    return Request(port_, request, half_close, 0);
  }

  // Bytes of a push meta file naming the given files of tree A.
  static std::string Meta(const std::vector<std::pair<std::string, int64_t>>& files,
                          const std::string& removed, const char* sender = kTreeA) {
    MsgPushSyncMeta meta;
    meta.set_local_tree_uuid(kTreeB);
    meta.set_remote_tree_uuid(sender);
    auto add = [&](const std::string& path, int64_t length, MsgFileStatus status) {
      MsgStat* st = meta.mutable_remote_meta()->add_stats();
      st->set_path(path);
      st->set_type(FT_REG);
      st->set_status(status);
      st->set_mtime(1);
      st->set_length(length);
      st->set_usn(1);
      st->set_sha1("");
      st->set_win_attr(0);
      st->set_unix_attr(0644);
      st->set_android_attr(0);
    };
    for (auto& f : files) add(f.first, f.second, FS_NORMAL);
    if (!removed.empty()) add(removed, 0, FS_REMOVE);
    std::string out;
    meta.SerializeToString(&out);
    return out;
  }
};

TEST_F(TransferServerTest, PushThenFetchCarriesBytesAndSha1s) {
  const std::string big = Pattern(700 * 1024 + 3, 1);  // several paced steps
  const std::string small = "hello";
  WriteFile(root_a_ + "/big.bin", big);
  WriteFile(root_a_ + "/small.txt", small);
  WriteFile(root_a_ + "/empty", "");
  const std::string meta = Meta({{"/big.bin", static_cast<int64_t>(big.size())},
                                 {"/small.txt", 5}, {"/empty", 0}},
                                "/gone.txt");
  WriteFile(dir_ + "/meta", meta);

  Events client_events;
  RecordingMonitor client_monitor(&client_events);
  std::unique_ptr<IPutTask> put(server_.CreatePutTask(&client_monitor, 1, "tar", kTreeB, uri_));
  put->AppendFile(dir_ + "/meta", kPushMetaName, "", static_cast<int64_t>(meta.size()));
  put->AppendFile(root_a_ + "/big.bin", "/big.bin", "", static_cast<int64_t>(big.size()));
  put->AppendFile(root_a_ + "/small.txt", "/small.txt", "", 5);
  put->AppendFile(root_a_ + "/empty", "/empty", "", 0);
  ASSERT_EQ(ERR_SUCCESS, put->Execute());

  // Server side: every file in place with its bytes, meta first, the
  // transfer list from the meta's normal records, the handler ended while
  // the pair was still held, and no in-flight folder left.
  EXPECT_EQ(big, ReadFile(root_b_ + "/big.bin"));
  EXPECT_EQ(small, ReadFile(root_b_ + "/small.txt"));
  EXPECT_TRUE(Exists(root_b_ + "/empty"));
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  std::vector<std::string> ev = agent_.events.Get();
  std::vector<std::string> server_view;
  for (auto& e : ev) {
    if (e.rfind("received", 0) == 0 || e.rfind("list", 0) == 0 || e.rfind("handler", 0) == 0 ||
        e == "unlock" || e.rfind("monitor", 0) == 0) {
      server_view.push_back(e);
    }
  }
  std::vector<std::string> want = {
      "monitor 3 " + std::to_string(meta.size() + big.size() + 5),
      "received /.yaltor.meta sha1 ok",
      "list /big.bin " + std::to_string(big.size()),
      "list /small.txt 5",
      "list /empty 0",
      "received /big.bin sha1 ok",
      "received /small.txt sha1 ok",
      "received /empty sha1 ok",
      "handler gone, pair held",
      "monitor gone",
      "unlock"};
  EXPECT_EQ(want, server_view);
  for (const std::string& p : List(root_b_)) {
    EXPECT_EQ(std::string::npos, p.find(".yttm")) << p;
  }
  // Client side: the meta file never reaches the monitor.
  EXPECT_EQ(static_cast<int64_t>(big.size() + 5), client_monitor.bytes.load());
  for (const std::string& e : client_events.Get()) {
    EXPECT_EQ(std::string::npos, e.find(".yaltor.meta")) << e;
  }

  // And back: tree A fetches the files from tree B, one listed twice and one
  // missing on the server.
  ASSERT_EQ(0, OsCreateDirectory(root_a_ + "/.yttm1", false));
  RecordingGetHandler handler;
  std::unique_ptr<IGetTask> get(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, uri_));
  get->SetGetHandler(&handler);
  get->AppendFile("/big.bin", static_cast<int64_t>(big.size()));
  get->AppendFile("/missing", 1);
  get->AppendFile("/small.txt", 5);
  get->AppendFile("/../a/small.txt", 5);
  ASSERT_EQ(ERR_SUCCESS, get->Execute(root_a_ + "/.yttm1"));
  EXPECT_EQ(big, ReadFile(root_a_ + "/.yttm1/big.bin"));
  EXPECT_EQ(small, ReadFile(root_a_ + "/.yttm1/small.txt"));
  std::string big_sha1, small_sha1;
  Sha1Hex(big, &big_sha1);
  Sha1Hex(small, &small_sha1);
  std::vector<std::pair<std::string, std::string>> want_get = {{"/big.bin", big_sha1},
                                                               {"/small.txt", small_sha1}};
  EXPECT_EQ(want_get, handler.received);
}

TEST_F(TransferServerTest, UploadAndDownloadOneFile) {
  WriteFile(dir_ + "/empty", "");
  std::unique_ptr<IUploadTask> up(server_.CreateUploadTask(nullptr, -1, "tar", kTreeB, uri_));
  up->AppendFile(dir_ + "/empty", "/up.txt", 0);
  ASSERT_EQ(ERR_SUCCESS, up->Execute());
  EXPECT_TRUE(Exists(root_b_ + "/up.txt"));
  EXPECT_EQ("", ReadFile(root_b_ + "/up.txt"));

  const std::string data = Pattern(5000, 7);
  WriteFile(root_b_ + "/d.bin", data);
  WriteFile(dir_ + "/old", "old content");
  std::unique_ptr<IDownloadTask> down(server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, uri_));
  down->AppendFile("/d.bin", dir_ + "/old", 5000);
  ASSERT_EQ(ERR_SUCCESS, down->Execute());
  EXPECT_EQ(data, ReadFile(dir_ + "/old"));
  EXPECT_EQ(0u, PartFiles(dir_));

  // A file the server does not have: the target keeps what it held.
  std::unique_ptr<IDownloadTask> none(server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, uri_));
  none->AppendFile("/nothing", dir_ + "/old", 1);
  EXPECT_EQ(ERR_OS_IO, none->Execute());
  EXPECT_EQ(data, ReadFile(dir_ + "/old"));
}

TEST_F(TransferServerTest, RefusedRequestsGetTheirErrorReply) {
  const std::string k401 = "HTTP/1.1 401 unsupported\r\n\r\n";
  const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
  char zero_block[512] = {0};
  // An entry of 100 bytes of which only 10 arrive.
  std::string cut_stream = EntryHeader("/x.txt", 100) + std::string(10, 'x');
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"empty request line", "\r\n", k401},
      {"request line alone", "GET\r\n\r\n", k401},
      {"head cut short", "GET tar HTTP/1.1\r\nYaltor-Remote-Tree-Uuid:" + std::string(kTreeB),
       k401},
      {"unknown server tree", Head("GET tar HTTP/1.1\r\n", kUnknownTree, kTreeA), k401},
      {"tree uuid not a uuid", Head("PUT tar HTTP/1.1\r\n", "../b", ""), k401},
      {"client uuid not a uuid", Head("PUT tar HTTP/1.1\r\n", kTreeB, "../../etc"), k401},
      {"unknown method", Head("POST tar HTTP/1.1\r\n", kTreeB, kTreeA), k401},
      {"unknown uri", Head("GET files HTTP/1.1\r\n", kTreeB, kTreeA), k401},
      {"get body not a file list", Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA) + "\xff\xff\xff",
       k401},
      {"put stream cut inside an entry", Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) + cut_stream,
       k401},
      {"put stream with a zero header", Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                                            std::string(zero_block, sizeof(zero_block)),
       k500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, RawRequest(c.request)) << c.what;
  }
  // The cut entry never reached its place, no in-flight folder is left, and
  // every pair taken was given back.
  EXPECT_FALSE(Exists(root_b_ + "/x.txt"));
  EXPECT_TRUE(List(root_b_).empty());
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  EXPECT_FALSE(agent_.IsLocked(2, 1));

  // A pair held by a sync: refused, nothing written.
  ASSERT_TRUE(agent_.TryLock(2, 1));
  EXPECT_EQ(k401, RawRequest(Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) + cut_stream));
  EXPECT_TRUE(List(root_b_).empty());
  EXPECT_TRUE(agent_.IsLocked(2, 1));
  // A push of this device refused the same way is a failure, never success
  // (the refusal or the closed connection, whichever the client sees first).
  WriteFile(dir_ + "/big", Pattern(300000, 5));
  std::unique_ptr<IPutTask> put(server_.CreatePutTask(nullptr, 1, "tar", kTreeB, uri_));
  put->AppendFile(dir_ + "/big", "/big", "", 300000);
  err_t refused = put->Execute();
  EXPECT_TRUE(refused == ERR_HTTP_RETURN || refused == ERR_LIBEVENT) << refused;
  EXPECT_TRUE(List(root_b_).empty());
  agent_.Unlock(2, 1);

  // A push whose meta names another sending tree than its head is refused
  // before the handler sees anything.
  const std::string other = Meta({{"/x.txt", 3}}, "", kUnknownTree);
  WriteFile(dir_ + "/other_meta", other);
  WriteFile(dir_ + "/x.txt", "abc");
  std::unique_ptr<IPutTask> mixed(server_.CreatePutTask(nullptr, 1, "tar", kTreeB, uri_));
  mixed->AppendFile(dir_ + "/other_meta", kPushMetaName, "", static_cast<int64_t>(other.size()));
  mixed->AppendFile(dir_ + "/x.txt", "/x.txt", "", 3);
  err_t mixed_result = mixed->Execute();
  EXPECT_TRUE(mixed_result == ERR_HTTP_RETURN || mixed_result == ERR_LIBEVENT) << mixed_result;
  for (const std::string& e : agent_.events.Get()) EXPECT_NE(0u, e.find("received")) << e;
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  EXPECT_TRUE(List(root_b_).empty());

  // An empty GET list is a valid request with an empty stream.
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", RawRequest(Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
}

// A peer that accepts one connection and then runs a script on it.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    listen(fd_, 4);
    socklen_t len = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~ScriptedPeer() {
    Join();
    close(fd_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // script(fd) runs on a thread after the accept; the socket closes after.
  template <typename F>
  void Serve(F script) {
    thread_ = std::thread([this, script]() {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      script(c);
      close(c);
    });
  }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Reads until the client half-closes.
std::string ReadRequest(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

TEST_F(TransferServerTest, PeerPathsNeverLeaveTheTreeThroughAFolderLink) {
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, OsCreateDirectory(outside, false));
  WriteFile(outside + "/secret.txt", "secret");
  ASSERT_EQ(0, symlink(outside.c_str(), (root_b_ + "/link").c_str()));

  // GET: the file behind the link is never read.
  RecordingGetHandler handler;
  std::unique_ptr<IGetTask> get(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, uri_));
  get->SetGetHandler(&handler);
  get->AppendFile("/link/secret.txt", 6);
  const std::string target = dir_ + "/fetched";
  EXPECT_EQ(ERR_SUCCESS, get->Execute(target));
  EXPECT_TRUE(handler.received.empty());
  EXPECT_FALSE(Exists(target + "/link/secret.txt"));

  // A push and an upload naming a path through the link: nothing lands
  // outside, and no in-flight folder is left.
  WriteFile(dir_ + "/meta", Meta({{"/link/pushed.txt", 3}}, ""));
  WriteFile(dir_ + "/x.txt", "abc");
  std::unique_ptr<IPutTask> put(server_.CreatePutTask(nullptr, 1, "tar", kTreeB, uri_));
  put->AppendFile(dir_ + "/meta", kPushMetaName, "", 0);
  put->AppendFile(dir_ + "/x.txt", "/link/pushed.txt", "", 3);
  put->Execute();
  std::unique_ptr<IUploadTask> up(server_.CreateUploadTask(nullptr, -1, "tar", kTreeB, uri_));
  up->AppendFile(dir_ + "/x.txt", "/link/uploaded.txt", 3);
  up->Execute();
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  EXPECT_FALSE(Exists(outside + "/pushed.txt"));
  EXPECT_FALSE(Exists(outside + "/uploaded.txt"));
  EXPECT_EQ("secret", ReadFile(outside + "/secret.txt"));
  EXPECT_TRUE(List(root_b_).empty());  // the walk lists no link

  // A download into a folder link: the target's folder is not made through
  // it, and what is behind it stays as it was.
  WriteFile(root_b_ + "/d.bin", "data");
  std::unique_ptr<IDownloadTask> down(server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, uri_));
  down->AppendFile("/d.bin", root_b_ + "/link/sub/d.bin", 4);
  EXPECT_EQ(ERR_SUCCESS, down->Execute());  // the user named this path
  EXPECT_EQ("data", ReadFile(outside + "/sub/d.bin"));
  EXPECT_EQ(0u, PartFiles(outside + "/sub"));
}

TEST_F(TransferServerTest, DownloadsNeverDestroyUserFiles) {
  const std::string data = Pattern(5000, 9);
  WriteFile(root_b_ + "/d.bin", data);
  std::string sha1;
  Sha1Hex(data, &sha1);
  auto download = [&](const std::string& target, int64_t size, const std::string& want_sha1) {
    std::unique_ptr<IDownloadTask> down(
        server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, uri_));
    down->AppendFile("/d.bin", target, size);
    down->SetExpectedSha1(want_sha1);
    return down->Execute();
  };

  // The user's own "<target>.ytpart" outlives a failed download.
  const std::string target = dir_ + "/t.bin";
  WriteFile(target, "mine");
  WriteFile(target + kDownloadPartSuffix, "also mine");
  EXPECT_EQ(ERR_OS_IO, download(target, 4999, ""));
  EXPECT_EQ(ERR_OS_IO, download(target, 5000, std::string(40, '0')));
  EXPECT_EQ("mine", ReadFile(target));
  EXPECT_EQ("also mine", ReadFile(target + kDownloadPartSuffix));
  EXPECT_EQ(1u, PartFiles(dir_));
  EXPECT_EQ(ERR_SUCCESS, download(target, 5000, sha1));
  EXPECT_EQ(data, ReadFile(target));
  EXPECT_EQ("also mine", ReadFile(target + kDownloadPartSuffix));

  // A file where the target's folder should be is never deleted.
  WriteFile(dir_ + "/blocker", "in the way");
  EXPECT_EQ(ERR_OS_IO, download(dir_ + "/blocker/t.bin", 5000, ""));
  EXPECT_EQ("in the way", ReadFile(dir_ + "/blocker"));

  // A peer that sends a complete entry shorter than the file, or two
  // entries: the target keeps what it held.
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty entry", TarEntry("/d.bin", "")},
      {"short entry", TarEntry("/d.bin", data.substr(0, 100))},
      {"two entries", TarEntry("/d.bin", data) + TarEntry("/d.bin", data)},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    peer.Serve([&](int fd) {
      ReadRequest(fd);
      std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + c.body;
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    WriteFile(target, "mine");
    std::unique_ptr<IDownloadTask> down(
        server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, peer.uri()));
    down->AppendFile("/d.bin", target, 5000);
    EXPECT_EQ(ERR_OS_IO, down->Execute()) << c.what;
    EXPECT_EQ("mine", ReadFile(target)) << c.what;
    EXPECT_EQ(1u, PartFiles(dir_)) << c.what;
  }
}

// A download below a root of this device's own (the cache) follows no link
// under that root, and a link at the target's own name is replaced, for a
// target the user chose too: what lies behind a link is neither written
// nor given another time.
TEST_F(TransferServerTest, DownloadsNeverWriteThroughALink) {
  const std::string data = Pattern(3000, 11);
  WriteFile(root_b_ + "/d.bin", data);
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, OsCreateDirectory(outside, false));
  WriteFile(outside + "/d.bin", "mine");
  ASSERT_EQ(0, OsSetMtime(outside + "/d.bin", 1000000));
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(0, OsCreateDirectory(cache + "/sync", false));
  ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/sync/docs").c_str()));
  ASSERT_EQ(0, symlink((outside + "/d.bin").c_str(), (cache + "/sync/d.bin").c_str()));
  ASSERT_EQ(0, symlink((outside + "/d.bin").c_str(), (dir_ + "/picked.bin").c_str()));
  const int64_t mtime = 5000000;
  auto download = [&](const std::string& target, const std::string& root) {
    std::unique_ptr<IDownloadTask> down(
        server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, uri_));
    down->AppendFile("/d.bin", target, static_cast<int64_t>(data.size()));
    down->SetTargetRoot(root);
    down->SetTargetMtime(mtime);
    return down->Execute();
  };
  struct Case {
    const char* what;
    std::string target;
    std::string root;
    err_t result;
  } cases[] = {
      {"folder link below the root", cache + "/sync/docs/d.bin", cache, ERR_OS_IO},
      {"deeper below the link", cache + "/sync/docs/new/d.bin", cache, ERR_OS_IO},
      {"target outside its root", dir_ + "/elsewhere.bin", cache, ERR_OS_IO},
      {"link at the cache target", cache + "/sync/d.bin", cache, ERR_SUCCESS},
      {"link at a chosen target", dir_ + "/picked.bin", "", ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, download(c.target, c.root)) << c.what;
    if (c.result == ERR_SUCCESS) {
      OsFileStat st;
      ASSERT_EQ(0, OsStat(c.target, &st)) << c.what << ": still a link";
      EXPECT_EQ(mtime, st.mtime) << c.what;
      EXPECT_EQ(data, ReadFile(c.target)) << c.what;
    }
    EXPECT_TRUE(ReadFile(outside + "/d.bin") == "mine") << c.what << ": written through";
    OsFileStat mine;
    ASSERT_EQ(0, OsStat(outside + "/d.bin", &mine));
    EXPECT_EQ(1000000, mine.mtime) << c.what;
    EXPECT_EQ(std::vector<std::string>{outside + "/d.bin"}, List(outside)) << c.what;
  }
  EXPECT_FALSE(Exists(dir_ + "/elsewhere.bin"));
  EXPECT_EQ(0u, PartFiles(cache + "/sync"));
}

TEST_F(TransferServerTest, PushMustBeginWithItsMeta) {
  const std::string k401 = "HTTP/1.1 401 unsupported\r\n\r\n";
  const std::string head = Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA);
  const std::string meta = TarEntry(kPushMetaName, Meta({{"/x.txt", 3}}, ""));
  const std::string file = TarEntry("/x.txt", "abc");
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"entry before the meta", file + meta},
      {"refused name before the meta", TarEntry("/../x.txt", "abc") + meta + file},
      {"no meta at all", file},
      {"second meta", meta + meta + file},
      {"meta that does not parse", TarEntry(kPushMetaName, "not a meta") + file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k401, RawRequest(head + c.stream)) << c.what;
    WaitFor([&] { return !agent_.IsLocked(2, 1); });
    EXPECT_FALSE(Exists(root_b_ + "/x.txt")) << c.what;
    EXPECT_TRUE(List(root_b_).empty()) << c.what;
    for (const std::string& e : agent_.events.Get()) {
      EXPECT_NE(0u, e.find("received /x.txt")) << c.what;
    }
  }
  // The same entries in the right order are taken.
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", RawRequest(head + meta + file));
  EXPECT_EQ("abc", ReadFile(root_b_ + "/x.txt"));
}

// Where a tree root is moved to right after a request's in-flight folder
// was made there (MoveRootAway), and what it was.
std::string g_root_from;
std::string g_root_to;

void MoveRootAway(const std::string& made) {
  if (g_root_to.empty() || made.compare(0, g_root_from.size() + 1, g_root_from + "/") != 0) {
    return;
  }
  EXPECT_EQ(0, rename(g_root_from.c_str(), g_root_to.c_str()));
  g_root_to.clear();
}

// The root moved away between the making of a push's in-flight folder and
// anything else the request does there: the folder still goes with the
// request, and nothing of it is found once the root is back.
TEST_F(TransferServerTest, APushLeavesNoFolderInARootMovedAwayAndBack) {
  const std::string head = Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA);
  const std::string stream =
      TarEntry(kPushMetaName, Meta({{"/x.txt", 3}}, "")) + TarEntry("/x.txt", "abc");
  const std::string away = dir_ + "/b_away";
  g_root_from = root_b_;
  g_root_to = away;
  internal::SetAfterTempMadeForTest(MoveRootAway);
  RawRequest(head + stream);
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  internal::SetAfterTempMadeForTest(nullptr);
  ASSERT_TRUE(g_root_to.empty());
  ASSERT_EQ(0, rename(away.c_str(), root_b_.c_str()));
  EXPECT_TRUE(List(root_b_).empty());
}

// A push carries what its head announced and no more: its meta file and
// "Yaltor-Total-Files" files of "Yaltor-Total-Size" bytes together (the meta
// counted in the size). The first entry beyond is never written.
TEST_F(TransferServerTest, PushEndsAtItsAnnouncedTotals) {
  const std::string meta_bytes = Meta({{"/in.txt", 5}}, "");
  const std::string meta = TarEntry(kPushMetaName, meta_bytes);
  const std::string in = TarEntry("/in.txt", "12345");
  const std::string extra = TarEntry("/extra.txt", "x");
  const int64_t size = static_cast<int64_t>(meta_bytes.size()) + 5;
  const char* line = "PUT tar HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* reply;
    bool in_lands;
  } cases[] = {
      {"one file more than announced", Head(line, kTreeB, kTreeA, size + 1, 1) + meta + in + extra,
       "HTTP/1.1 401 unsupported\r\n\r\n", true},
      {"more bytes than announced", Head(line, kTreeB, kTreeA, size - 1, 1) + meta + in,
       "HTTP/1.1 401 unsupported\r\n\r\n", false},
      {"nothing announced", Head(line, kTreeB, kTreeA, 0, 0) + meta + in,
       "HTTP/1.1 401 unsupported\r\n\r\n", false},
      {"exactly the totals", Head(line, kTreeB, kTreeA, size, 1) + meta + in,
       "HTTP/1.1 200 OK\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, RawRequest(c.request)) << c.what;
    WaitFor([&] { return !agent_.IsLocked(2, 1); });
    EXPECT_EQ(c.in_lands, Exists(root_b_ + "/in.txt")) << c.what;
    EXPECT_FALSE(Exists(root_b_ + "/extra.txt")) << c.what;
    EXPECT_TRUE(WaitFor([&] {
      std::vector<std::string> left = List(root_b_);
      return left.empty() || left == std::vector<std::string>{root_b_ + "/in.txt"};
    })) << c.what;
    unlink((root_b_ + "/in.txt").c_str());
  }
}

// GETs of one pair from one peer share the pair's hold, so a syncing device
// can keep several going; up to the bound only. Meanwhile a push of the
// pair, one GET more and the local sync of the pair are refused; the hold
// goes, once, with the last GET, and a GET from another address is never
// let into it.
TEST_F(TransferServerTest, GetsOfOnePairFromOnePeerShareItsHoldUpToTheBound) {
  const std::string k401 = "HTTP/1.1 401 unsupported\r\n\r\n";
  const std::string kEmptyGet = "HTTP/1.1 200 OK\r\n\r\n";
  const int32_t bound = server_.limits().max_gets_per_pair;
  ASSERT_GE(bound, 2);
  auto holds = [&] {
    int32_t n = -1;
    server_.GetEventBase()->DispatchSync([&] {
      n = server_.PairHolds(2, 1);
      return ERR_SUCCESS;
    });
    return n;
  };
  // Each GET sends its head only: it holds the pair while its list is due.
  std::vector<int> gets;
  for (int32_t i = 0; i < bound; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
    gets.push_back(fd);
    ASSERT_TRUE(WaitFor([&] { return holds() == i + 1; })) << "GET " << i << " was not let in";
  }
  EXPECT_EQ(k401, RawRequest(Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  EXPECT_EQ(k401, RawRequest(Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  EXPECT_FALSE(agent_.TryLock(2, 1));
  EXPECT_EQ(bound, holds());

  auto unlocks = [&] {
    std::vector<std::string> calls = agent_.events.Get();
    return std::count(calls.begin(), calls.end(), std::string("unlock"));
  };
  const auto unlocked_before = unlocks();
  for (size_t i = 0; i < gets.size(); ++i) {
    shutdown(gets[i], SHUT_WR);
    EXPECT_EQ(kEmptyGet, ReadToClose(gets[i])) << "GET " << i;
    if (i + 1 < gets.size()) {
      EXPECT_TRUE(agent_.IsLocked(2, 1)) << "the pair went with GET " << i;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return !agent_.IsLocked(2, 1); }));
  EXPECT_EQ(unlocked_before + 1, unlocks());
  EXPECT_EQ(0, holds());

  // A GET from elsewhere does not join a peer's GETs.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  ASSERT_TRUE(WaitFor([&] { return holds() == 1; }));
  EXPECT_EQ(k401, RequestFrom("127.0.0.2", port_, Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  EXPECT_EQ(1, holds());
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(kEmptyGet, ReadToClose(fd));
}

// A pair held here (by a sync of it) refuses the other device's GET and
// PUT of it, and the agent hears which was refused: the sync holding the
// pair decides from that whose next try goes first.
TEST_F(TransferServerTest, ARefusedGetOrPutOfAHeldPairIsToldToTheAgent) {
  const std::string k401 = "HTTP/1.1 401 unsupported\r\n\r\n";
  ASSERT_TRUE(agent_.TryLock(2, 1));
  EXPECT_EQ(k401, RawRequest(Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  EXPECT_EQ(k401, RawRequest(Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  agent_.Unlock(2, 1);
  std::vector<std::string> ev = agent_.events.Get();
  ev.erase(std::remove(ev.begin(), ev.end(), std::string("unlock")), ev.end());
  EXPECT_EQ((std::vector<std::string>{"GET refused 2 1", "PUT refused 2 1"}), ev);
}

TEST_F(TransferServerTest, ClientTaskResults) {
  struct Case {
    const char* what;
    std::string reply;
    err_t result;
  } cases[] = {
      {"complete empty reply", "HTTP/1.1 200 OK\r\n\r\n", ERR_SUCCESS},
      {"nothing at all", "", ERR_LIBEVENT},
      {"not http", "SSH-2.0\r\n\r\n", ERR_GENERAL},
      {"refused", "HTTP/1.1 401 unsupported\r\n\r\n", ERR_HTTP_RETURN},
      {"cut inside an entry",
       "HTTP/1.1 200 OK\r\n\r\n" + EntryHeader("/cut.bin", 1000) + std::string(10, 'x'),
       ERR_LIBEVENT},
  };
  for (const Case& c : cases) {
    const std::string target = dir_ + "/target";
    OsDeleteDirectories(target, true);
    ASSERT_EQ(0, OsCreateDirectory(target, false));
    ScriptedPeer peer;
    std::string request;
    peer.Serve([&](int fd) {
      request = ReadRequest(fd);
      send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    RecordingGetHandler handler;
    std::unique_ptr<IGetTask> get(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, peer.uri()));
    get->SetGetHandler(&handler);
    get->AppendFile("/cut.bin", 1000);
    EXPECT_EQ(c.result, get->Execute(target)) << c.what;
    EXPECT_TRUE(handler.received.empty()) << c.what;
    peer.Join();
    EXPECT_EQ(0u, request.find("GET tar HTTP/1.1\r\nYaltor-Remote-Tree-Uuid:" +
                               std::string(kTreeB) + "\r\nYaltor-Local-Tree-Uuid:" + kTreeA +
                               "\r\nYaltor-Total-Size:1000\r\nYaltor-Total-Files:1\r\n\r\n"))
        << c.what;
  }

  // A download cut short leaves neither the target nor a part file.
  ScriptedPeer peer;
  peer.Serve([&](int fd) {
    ReadRequest(fd);
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + EntryHeader("/f", 1000) + "abc";
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  std::unique_ptr<IDownloadTask> down(
      server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, peer.uri()));
  down->AppendFile("/f", dir_ + "/down.bin", 1000);
  EXPECT_EQ(ERR_LIBEVENT, down->Execute());
  EXPECT_FALSE(Exists(dir_ + "/down.bin"));
  EXPECT_EQ(0u, PartFiles(dir_));

  // A reply that runs past the asked-for length is refused while it
  // arrives, before the rest of it reaches the disk (a reply read to its
  // end would give 39 here).
  ScriptedPeer flood;
  flood.Serve([&](int fd) {
    ReadRequest(fd);
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + EntryHeader("/f", int64_t{1} << 30);
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'f');
    for (int i = 0; i < 64; ++i) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  std::unique_ptr<IDownloadTask> flooded(
      server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, flood.uri()));
  flooded->AppendFile("/f", dir_ + "/flood.bin", 1000);
  EXPECT_EQ(ERR_GENERAL, flooded->Execute());
  flood.Join();
  EXPECT_FALSE(Exists(dir_ + "/flood.bin"));
  EXPECT_EQ(0u, PartFiles(dir_));

  // So is a large one, whose data the parser reads from the socket itself:
  // 2 MiB asked for, 40 MiB sent.
  ScriptedPeer big_flood;
  big_flood.Serve([&](int fd) {
    ReadRequest(fd);
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + EntryHeader("/f", int64_t{1} << 30);
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 40; ++i) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  std::unique_ptr<IDownloadTask> big_flooded(
      server_.CreateDownloadTask(nullptr, -1, "tar", kTreeB, big_flood.uri()));
  big_flooded->AppendFile("/f", dir_ + "/big-flood.bin", 2 << 20);
  EXPECT_EQ(ERR_GENERAL, big_flooded->Execute());
  big_flood.Join();
  EXPECT_FALSE(Exists(dir_ + "/big-flood.bin"));
  EXPECT_EQ(0u, PartFiles(dir_));

  // Nothing listens: the connect fails.
  int free_port = OsGetRandomTcpPort();
  std::unique_ptr<IGetTask> lost(server_.CreateGetTask(
      nullptr, 1, "tar", kTreeB, "tcp://127.0.0.1:" + std::to_string(free_port)));
  EXPECT_EQ(ERR_LIBEVENT, lost->Execute(dir_));
}

// A peer that stops inside a large entry, whose data the parser reads from
// the socket itself: it closes, or falls silent with the connection open.
// Either way the GET ends failed and reports no file, and a silent peer
// is cut by the idle time-out rather than holding the task.
TEST_F(TransferServerTest, AGetWhosePeerStopsInsideALargeEntryFails) {
  server_.SetIdleTimeout(1);
  const int64_t size = 8 << 20;
  const std::string sent = Pattern(3 << 20, 51);
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "falls silent" : "closes");
    const std::string target = dir_ + "/target";
    OsDeleteDirectories(target, true);
    ASSERT_EQ(0, OsCreateDirectory(target, false));
    ScriptedPeer peer;
    std::atomic<bool> ended{false};
    peer.Serve([&](int fd) {
      ReadRequest(fd);
      std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + EntryHeader("/big.bin", size) + sent;
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Holds the connection until the client has given up on it.
      for (int i = 0; silent && !ended.load() && i < 120000; ++i) usleep(1000);
    });
    RecordingGetHandler handler;
    std::unique_ptr<IGetTask> get(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, peer.uri()));
    get->SetGetHandler(&handler);
    get->AppendFile("/big.bin", size);
    EXPECT_NE(ERR_SUCCESS, get->Execute(target));
    ended = true;
    peer.Join();
    EXPECT_TRUE(handler.received.empty());
    // What did arrive went to the file, and nothing more.
    struct stat st;
    if (stat((target + "/big.bin").c_str(), &st) == 0) {
      EXPECT_LE(st.st_size, static_cast<off_t>(sent.size()));
    }
  }
}

TEST_F(TransferServerTest, CancelEndsATaskOnceWith40) {
  // The peer takes the request and never answers; the cancel comes once the
  // request has arrived.
  ScriptedPeer peer;
  std::unique_ptr<IPutTask> put(server_.CreatePutTask(nullptr, 1, "tar", kTreeB, peer.uri()));
  WriteFile(dir_ + "/f", Pattern(1000, 3));
  put->AppendFile(dir_ + "/f", "/f", "", 1000);
  int32_t id = put->GetTaskId();
  std::atomic<bool> done{false};
  peer.Serve([&](int fd) {
    ReadRequest(fd);
    server_.CancelTask(id);
    server_.CancelTask(id);
    server_.CancelTree(1);
    while (!done.load()) usleep(1000);
  });
  EXPECT_EQ(ERR_TASK_CANCELED, put->Execute());
  done = true;

  // A cancel before the start ends the task as soon as it is started.
  std::unique_ptr<IGetTask> early(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, uri_));
  server_.CancelTask(early->GetTaskId());
  EXPECT_EQ(ERR_TASK_CANCELED, early->Execute(dir_));

  // Stopping the loop ends every waiting starter with 40. The peer holds the
  // connection open until the loop has stopped.
  ScriptedPeer silent;
  std::atomic<bool> asked{false};
  std::atomic<bool> stopped{false};
  silent.Serve([&](int fd) {
    ReadRequest(fd);
    asked = true;
    while (!stopped.load()) usleep(1000);
  });
  std::unique_ptr<IGetTask> by_tree(server_.CreateGetTask(nullptr, -1, "tar", kTreeB,
                                                          silent.uri()));
  std::thread stopper([&]() {
    while (!asked.load()) usleep(1000);
    loop_.Shutdown();
    stopped = true;
  });
  EXPECT_EQ(ERR_TASK_CANCELED, by_tree->Execute(dir_));
  stopper.join();
  silent.Join();
  // A task started on a stopped loop is not left waiting.
  std::unique_ptr<IGetTask> after(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, uri_));
  EXPECT_EQ(ERR_LIBEVENT, after->Execute(dir_));
}

TEST_F(TransferServerTest, CancelTreeAndSilenceCloseServedConnections) {
  // No time-outs: each read returns only once the server closes.
  auto connect_raw = [&]() {
    int fd = Connect(port_, 0);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // A push in progress: the tree goes away, the socket closes without a
  // reply, the handler ends and then the pair is free.
  int fd = connect_raw();
  std::string part = Head("PUT tar HTTP/1.1\r\n", kTreeB, kTreeA) +
                     TarEntry(kPushMetaName, Meta({{"/p", 100}}, "")) + EntryHeader("/p", 100) +
                     "ab";
  ASSERT_EQ(static_cast<ssize_t>(part.size()), send(fd, part.data(), part.size(), MSG_NOSIGNAL));
  WaitFor([&] { return agent_.IsLocked(2, 1); });
  ASSERT_TRUE(agent_.IsLocked(2, 1));
  server_.CancelTree(2);
  EXPECT_EQ("", ReadToClose(fd));
  WaitFor([&] { return !agent_.IsLocked(2, 1); });
  EXPECT_FALSE(agent_.IsLocked(2, 1));
  std::vector<std::string> ev = agent_.events.Get();
  auto gone = std::find(ev.begin(), ev.end(), "handler gone, pair held");
  EXPECT_NE(ev.end(), gone);
  EXPECT_NE(ev.end(), std::find(gone, ev.end(), "unlock"));
  EXPECT_FALSE(Exists(root_b_ + "/p"));
  EXPECT_TRUE(List(root_b_).empty());

  // A client that stops talking halfway through its head is closed once the
  // idle limit passes.
  server_.SetIdleTimeout(1);
  fd = connect_raw();
  const std::string half = "GET tar HTTP/1.1\r\n";
  ASSERT_EQ(static_cast<ssize_t>(half.size()), send(fd, half.data(), half.size(), MSG_NOSIGNAL));
  EXPECT_EQ("", ReadToClose(fd));  // returns once the server closes

  // A peer that takes the request and never answers ends the task with 39.
  ScriptedPeer silent;
  std::atomic<bool> done{false};
  silent.Serve([&](int c) {
    ReadRequest(c);
    while (!done.load()) usleep(1000);
  });
  std::unique_ptr<IGetTask> get(server_.CreateGetTask(nullptr, 1, "tar", kTreeB, silent.uri()));
  EXPECT_EQ(ERR_LIBEVENT, get->Execute(dir_));
  done = true;
}

TEST_F(TransferServerTest, SetPortMovesTheListener) {
  EXPECT_EQ(ERR_INVALID_PORT, server_.SetPort(0));
  EXPECT_EQ(ERR_INVALID_PORT, server_.SetPort(65536));
  ScriptedPeer busy;  // a port in use
  int busy_port = std::stoi(busy.uri().substr(busy.uri().rfind(':') + 1));
  EXPECT_EQ(ERR_LIBEVENT, server_.SetPort(busy_port));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", RawRequest(Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
  int next = OsGetRandomTcpPort();
  ASSERT_EQ(ERR_SUCCESS, server_.SetPort(next));
  port_ = next;
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", RawRequest(Head("GET tar HTTP/1.1\r\n", kTreeB, kTreeA)));
}

}  // namespace
}  // namespace yt
