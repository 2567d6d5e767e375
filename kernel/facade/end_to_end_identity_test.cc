// Kernels in separate processes, each device at an address of its own
// (127.0.0.11, 127.0.0.12), and a stranger at yet another address or on the
// same computer (this test process) that holds the account key and knows
// their device and tree uuids, as anyone can learn them: naming a device is
// not being it, whatever address it speaks from, and a device is known by
// its key. Its find for another device's tree, its push naming another
// device's tree and its exit in another device's name are all refused, and
// the devices go on syncing.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <zmq.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"
#include "kernel/facade/end_to_end_wire.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/config.h"
#include "kernel/message/message.h"
#include "kernel/message/peer_requests.h"
#include "kernel/runtime/string_util.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/transfer_test_support.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace kernel_test {
namespace {

const char kStrangerAt[] = "127.0.0.66";

// One request to a route port on 127.0.0.1, sent from `from` with `as` in
// its head: the reply's code (MC_ERROR for a refusal) and its error code.
struct Answer {
  int32_t code = -1;
  int32_t error = 0;
};

Answer AskRoute(int32_t port, const std::string& from, MsgCode code, const std::string& as,
                const std::string& body) {
  MsgHead head;
  head.set_version(kMsgVersion);
  head.set_code(code);
  head.set_level(EL_NONE);
  head.set_uuid(as);
  Answer answer;
  answer.code = RequestFrom(port, from, {head.SerializeAsString(), body}, &answer.error);
  return answer;
}

// The "status" column of the device's row on `on` ("1" online, "2" not).
std::string StatusOf(Device& on, const std::string& uuid) {
  const std::vector<std::string> row = DeviceRowOn(on, uuid);
  return row.empty() ? "" : row[4];
}

TEST_F(EndToEnd, AStrangerNamingAnotherDeviceGetsNothingDoneInItsName) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string a_tree = a.TreeUuid();
  const std::string b_tree = b.TreeUuid();
  ASSERT_FALSE(a_tree.empty());
  ASSERT_FALSE(b_tree.empty());

  // A find for A's rows, as B and naming B's tree, from the stranger's
  // address: refused, whether the body names B or only its tree.
  MsgFindRequest find;
  find.set_sync_uuid(sync_uuid_);
  find.set_local_tree_uuid(b_tree);
  find.set_remote_tree_uuid(a_tree);
  find.set_since(0);
  find.set_limit(100);
  Answer got = AskRoute(a.route, kStrangerAt, MC_FIND_REQUEST, b.uuid, find.SerializeAsString());
  EXPECT_EQ(MC_ERROR, got.code);
  find.set_device_uuid(b.uuid);
  got = AskRoute(a.route, kStrangerAt, MC_FIND_REQUEST, b.uuid, find.SerializeAsString());
  EXPECT_EQ(MC_ERROR, got.code);
  // Nor from B's own address: B is known by its key, and the request
  // carries no proof of it.
  got = AskRoute(a.route, b.address, MC_FIND_REQUEST, b.uuid, find.SerializeAsString());
  EXPECT_EQ(MC_ERROR, got.code);

  // A push into A's tree naming B's tree, from the stranger's address.
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(a_tree);
  meta.set_remote_tree_uuid(b_tree);
  meta.mutable_remote_meta()->add_uuids(b_tree);
  MsgStat* stat = meta.mutable_remote_meta()->add_stats();
  stat->set_path("/hello.txt");
  stat->set_type(FT_REG);
  stat->set_status(FS_NORMAL);
  stat->set_mtime(1);
  stat->set_length(8);
  stat->set_usn(1000);
  std::string sha1;
  Sha1Hex("stranger", &sha1);
  stat->set_sha1(sha1);
  stat->set_win_attr(0);
  stat->set_unix_attr(0644);
  stat->set_android_attr(0);
  stat->add_vclock(1000);
  stat->add_vclock(1000);
  const std::string body =
      test::TarEntry(kPushMetaName, meta.SerializeAsString()) + test::TarEntry("/hello.txt", "stranger");
  const std::string push = test::Head("PUT tar HTTP/1.1\r\n", a_tree, b_tree,
                                      static_cast<int64_t>(body.size()), 1) +
                           body;
  EXPECT_EQ("HTTP/1.1 401 unsupported\r\n\r\n", test::RequestFrom(kStrangerAt, a.data, push));

  // An exit in B's name from the stranger's address leaves B online on A.
  MsgAnnounceExitRequest exit;
  exit.set_device_uuid(b.uuid);
  got = AskRoute(a.route, kStrangerAt, MC_ANNOUNCE_EXIT_REQUEST, b.uuid, exit.SerializeAsString());
  EXPECT_EQ(MC_ERROR, got.code);
  EXPECT_EQ("1", StatusOf(a, b.uuid));

  // Both devices go on: an edit on B reaches A, and A's file is the owner's.
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

// Whether the file holds the text.
bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// A route port at `at` that answers every request with a description under
// the account key whose head and body name the device `as`: a peer that
// says it is another device of the account.
class Impostor {
 public:
  Impostor(const std::string& at, const std::string& as, int32_t port) : as_(as), port_(port) {
    InitZmqContext();
    Config::SetAccountName(kAccount);
    Config::SetDeviceUuid(as);
    socket_.reset(new ZmqSocket(GetZmqContext(), ZMQ_REP, 0));
    bound_ = socket_->Bind("tcp://" + at + ":" + std::to_string(port)) == ERR_SUCCESS;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~Impostor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    socket_.reset();
    CleanUpZmqContext();
  }
  bool bound() const { return bound_; }
  int asked() const { return asked_; }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_->GetHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        int rc = zmq_msg_recv(&m, socket_->GetHandle(), 0);
        bool more = rc >= 0 && zmq_msg_more(&m);
        zmq_msg_close(&m);
        if (!more) break;
      }
      DeviceInfoResponse reply;
      MsgDevice* d = reply.body().mutable_device();
      d->set_uuid(as_);
      d->set_name("impostor");
      d->set_route_port(port_);
      d->set_data_port(port_);
      d->set_type(DT_LINUX);
      reply.SendEncryptedTo(socket_.get());
      ++asked_;
    }
  }

  std::string as_;
  int32_t port_;
  std::unique_ptr<ZmqSocket> socket_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// A peer found at an address of its own answers A's device-information pull
// as B, under the account key (without B's proof), while B answers where A
// knows it: A neither
// learns B at the impostor's address nor takes its description, so the
// impostor cannot then ask in B's name; A and B go on syncing.
TEST_F(EndToEnd, APeerAnsweringAsAKnownDeviceIsNotTakenForIt) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});

  const int32_t port = HostProcess::FreeHostPort(true);
  {
    Impostor impostor(kStrangerAt, b.uuid, port);
    ASSERT_TRUE(impostor.bound());
    ASSERT_EQ("ok", a.Ask("add-device " + std::string(kStrangerAt) + " " + std::to_string(port)));
    // A has dealt with the answer once it knows B at the impostor's address
    // or has said why it does not.
    ASSERT_TRUE(WaitUntil([&] {
      return a.Ask("addresses").find(kStrangerAt) != std::string::npos ||
             FileHas(a.log, "which answers where it is known") ||
             FileHas(a.log, "without the proof of its key");
    }));
    EXPECT_LE(1, impostor.asked());
  }
  EXPECT_EQ(std::string::npos, a.Ask("addresses").find(kStrangerAt)) << a.Ask("addresses");
  EXPECT_EQ(std::string::npos, a.Ask("devices").find("impostor")) << a.Ask("devices");

  MsgFindRequest find;
  find.set_sync_uuid(sync_uuid_);
  find.set_local_tree_uuid(b.TreeUuid());
  find.set_remote_tree_uuid(a.TreeUuid());
  find.set_since(0);
  find.set_limit(100);
  find.set_device_uuid(b.uuid);
  EXPECT_EQ(MC_ERROR,
            AskRoute(a.route, kStrangerAt, MC_FIND_REQUEST, b.uuid, find.SerializeAsString()).code);

  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

MsgFindRequest FindOf(const std::string& sync_uuid, const std::string& asker_tree,
                      const std::string& asked_tree, const std::string& asker) {
  MsgFindRequest find;
  find.set_sync_uuid(sync_uuid);
  find.set_local_tree_uuid(asker_tree);
  find.set_remote_tree_uuid(asked_tree);
  find.set_since(0);
  find.set_limit(100);
  find.set_device_uuid(asker);
  return find;
}

// B, a device of A's account, is away. A stranger with the account key
// answers A's device-information pull as B from an address of its own: A
// does not take it for B (B's key is pinned), and the stranger cannot then
// ask in B's name, not even from B's own address. When B comes back it syncs
// with A at its own address.
TEST_F(EndToEnd, AStrangerIsNotTakenForAnAwayDeviceWhichSyncsAgainWhenBack) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string b_tree = b.TreeUuid();
  ASSERT_EQ(0, b.host->Quit());

  const int32_t port = HostProcess::FreeHostPort(true);
  {
    Impostor impostor(kStrangerAt, b.uuid, port);
    ASSERT_TRUE(impostor.bound());
    ASSERT_EQ("ok", a.Ask("add-device " + std::string(kStrangerAt) + " " + std::to_string(port)));
    ASSERT_TRUE(WaitUntil([&] {
      return a.Ask("addresses").find(kStrangerAt) != std::string::npos ||
             FileHas(a.log, "without the proof of its key");
    }));
    EXPECT_LE(1, impostor.asked());
  }
  EXPECT_EQ(std::string::npos, a.Ask("addresses").find(kStrangerAt)) << a.Ask("addresses");
  EXPECT_EQ(std::string::npos, a.Ask("devices").find("impostor")) << a.Ask("devices");

  const MsgFindRequest find = FindOf(sync_uuid_, b_tree, a.TreeUuid(), b.uuid);
  for (const std::string& from : {std::string(kStrangerAt), b.address}) {
    EXPECT_EQ(MC_ERROR, AskRoute(a.route, from, MC_FIND_REQUEST, b.uuid, find.SerializeAsString()).code)
        << "from " << from;
  }

  Start(&b);
  Meet(a, b);
  Write(b.root + "/back.txt", "b is back");
  Write(a.root + "/while-away.txt", "a went on");
  ExpectEverywhere({{"/hello.txt", "the owner's words"},
                    {"/back.txt", "b is back"},
                    {"/while-away.txt", "a went on"}},
                   {&a, &b});
}

// Another process on the same computer, speaking from 127.0.0.1 or from the
// device's own address and naming the device itself, gets none of its rows.
TEST_F(EndToEnd, AnotherProcessOnTheComputerIsNotTheDevice) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/private.txt", "for the account only");
  ExpectEverywhere({{"/private.txt", "for the account only"}}, {&a, &b});
  const std::string a_tree = a.TreeUuid();
  const MsgFindRequest find = FindOf(sync_uuid_, a_tree, a_tree, a.uuid);
  for (const std::string& from : {std::string("127.0.0.1"), a.address}) {
    EXPECT_EQ(MC_ERROR, AskRoute(a.route, from, MC_FIND_REQUEST, a.uuid, find.SerializeAsString()).code)
        << "from " << from;
  }
  // The devices themselves go on.
  Write(b.root + "/later.txt", "written on b");
  ExpectEverywhere({{"/private.txt", "for the account only"}, {"/later.txt", "written on b"}},
                   {&a, &b});
}

// A device of the family that sends no proof (here a kernel that cannot
// write its key file, as a folder is in the way) still syncs with two
// devices that do: they tell it apart by the address it is known at, and it
// takes their requests once its user took their keys.
TEST_F(EndToEnd, TwoDevicesWithKeysAndOneWithoutStillSync) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  Device& c = Add("c", kAccount, 0, 0);
  c.address = "127.0.0.13";
  ASSERT_EQ(0, mkdir(c.home.c_str(), 0700));
  ASSERT_EQ(0, mkdir((c.home + "/device.key.tmp").c_str(), 0700));
  Start(&c);
  ShareFolder(a, b);
  Join(a, c);
  Meet(b, c);
  Write(c.root + "/from-c.txt", "written on c");
  ExpectEverywhere({{"/from-c.txt", "written on c"}}, {&a, &b, &c});
  // c, which checks proofs as any device does, asks its user about the keys
  // a and b show it for the first time; at the yes they are pinned there.
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return c.Ask("waiting").find(d->uuid) != std::string::npos; }))
        << d->name << ": " << c.Ask("waiting");
    ASSERT_EQ("ok", c.Ask("accept-device " + d->uuid));
  }
  // Nothing changes on c from here on: only a's and b's requests to it
  // bring it what changes elsewhere, signed fresh by what c shows unsigned.
  Write(a.root + "/from-a.txt", "written on a");
  const Snapshot want = {{"/from-a.txt", "written on a"}, {"/from-c.txt", "written on c"}};
  ExpectEverywhere(want, {&a, &b, &c});
  EXPECT_TRUE(FileHas(c.log, "Writing the device key"));
}

// A route port at `at` that refuses every request in the name of the device
// `as`, without its proof: a permission error, or for every other push of a
// description under the account key, a reply at the wrong level. A stranger
// that took the address of a device gone without a word.
class Refuser {
 public:
  Refuser(const std::string& at, const std::string& as, int32_t port) : as_(as) {
    ctx_ = zmq_ctx_new();
    socket_ = zmq_socket(ctx_, ZMQ_REP);
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string endpoint = "tcp://" + at + ":" + std::to_string(port);
    bound_ = zmq_bind(socket_, endpoint.c_str()) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~Refuser() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(ctx_);
  }
  bool bound() const { return bound_; }
  // Pushes of a description under the account key it answered.
  int pushes() const { return pushes_; }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      std::vector<std::string> frames;
      for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, socket_, 0) < 0) break;
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        const bool more = zmq_msg_more(&m);
        zmq_msg_close(&m);
        if (!more) break;
      }
      MsgHead asked;
      if (frames.empty() || !asked.ParseFromString(frames[0])) continue;
      const bool push = asked.code() == MC_PUSH_DEVICE_INFO_REQUEST &&
                        asked.level() == EL_ENCRYPT_WITH_ACCOUNT;
      MsgHead head;
      head.set_version(kMsgVersion);
      head.set_level(EL_NONE);
      head.set_uuid(as_);
      if (push && pushes_ % 2 == 1) {
        head.set_code(MC_PUSH_DEVICE_INFO_RESPONSE);
        const std::string h = head.SerializeAsString();
        zmq_send(socket_, h.data(), h.size(), 0);
      } else {
        head.set_code(MC_ERROR);
        MsgError error;
        error.set_errcode(YE_PERMISSION_DENY);
        const std::string h = head.SerializeAsString();
        const std::string b = error.SerializeAsString();
        zmq_send(socket_, h.data(), h.size(), ZMQ_SNDMORE);
        zmq_send(socket_, b.data(), b.size(), 0);
      }
      if (push) ++pushes_;
    }
  }

  std::string as_;
  void* ctx_ = nullptr;
  void* socket_ = nullptr;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> pushes_{0};
  std::thread thread_;
};

// The "is_mine" column of the device's row on `on`.
std::string IsMineOn(Device& on, const std::string& uuid) {
  const std::vector<std::string> row = DeviceRowOn(on, uuid);
  return row.empty() ? "" : row[3];
}

// B, a device of A's account, is gone without its exit message (killed). A
// stranger binds B's address and route port and answers A's pushes of its
// description under the account key as B, without B's proof: with a
// permission error, or at the wrong level. A keeps B as its own device with
// its tree, and when B comes back they sync with no yes asked of the user.
TEST_F(EndToEnd, AnUnprovenRefusalInTheNameOfAGoneDeviceChangesNothingOfIt) {
  Device& a = LaunchAt("a", "127.0.0.11");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/hello.txt", "the owner's words");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}}, {&a, &b});
  const std::string b_tree = b.TreeUuid();
  ASSERT_FALSE(b_tree.empty());
  ASSERT_EQ("1", IsMineOn(a, b.uuid));
  b.host->Kill();
  {
    Refuser refuser(b.address, b.uuid, b.route);
    ASSERT_TRUE(refuser.bound());
    for (int i = 0; i < 4 && IsMineOn(a, b.uuid) == "1"; ++i) {
      const int before = refuser.pushes();
      ASSERT_EQ("ok", a.Ask("name a-" + std::to_string(i)));
      EXPECT_TRUE(WaitUntil([&] {
        return refuser.pushes() > before || IsMineOn(a, b.uuid) != "1";
      }));
    }
    EXPECT_TRUE(WaitUntil([&] {
      return FileHas(a.log, "changes nothing of the device") || IsMineOn(a, b.uuid) != "1";
    }));
    EXPECT_LE(4, refuser.pushes());
  }
  EXPECT_EQ("1", IsMineOn(a, b.uuid));
  // B's tree is live on A: id:uuid:device_id:status:root.
  const std::string trees = a.Ask("trees " + std::to_string(a.sync));
  const size_t row = trees.find(":" + b_tree + ":");
  ASSERT_NE(std::string::npos, row) << trees;
  std::istringstream fields(trees.substr(row + b_tree.size() + 2));
  std::string device_id, status;
  ASSERT_TRUE(std::getline(fields, device_id, ':') && std::getline(fields, status, ':'));
  EXPECT_EQ("1", status) << trees;

  Start(&b);
  Meet(a, b);
  Write(b.root + "/back.txt", "b is back");
  ExpectEverywhere({{"/hello.txt", "the owner's words"}, {"/back.txt", "b is back"}}, {&a, &b});
  EXPECT_EQ("ok", a.Ask("waiting"));
}

// C meets B first and learns their sync, and with it A, its creator, by
// B's word alone: A is nobody on C yet, with no key and no address. When the
// two then meet (each told where the other is, or only A told where C is),
// A's answer under the account key, or its own description pushed to C,
// makes it a new device of the account at once: taken where new devices
// join without a question, asked about where they wait for the user's yes.
// Neither waits for the next round of device information minutes later,
// nor is A refused for having been named by another.
class EndToEndNamedByAnother : public EndToEnd {
 protected:
  void Run(const std::string& confirm, bool c_told) {
    Device& a = LaunchAt("a", "127.0.0.11");
    Device& b = LaunchAt("b", "127.0.0.12");
    ShareFolder(a, b);
    Device& c = Add("c", kAccount, 0, 0);
    c.address = "127.0.0.13";
    c.confirm = confirm;
    Start(&c);
    // C takes B as the user would.
    ASSERT_EQ("ok", c.Ask("add-device " + b.Address() + " " + std::to_string(b.route)));
    ASSERT_EQ("ok", b.Ask("add-device " + c.Address() + " " + std::to_string(c.route)));
    if (confirm == "on") {
      ASSERT_TRUE(WaitUntil([&] { return c.Ask("waiting").find(b.uuid) != std::string::npos; }));
      ASSERT_EQ("ok", c.Ask("accept-device " + b.uuid));
    }
    ASSERT_TRUE(WaitUntil([&] { return IsMineOn(c, a.uuid) == "0"; }))
        << "c never learnt a through b: " << c.Ask("devices");
    if (c_told) {
      Meet(a, c);
    } else {
      ASSERT_EQ("ok", a.Ask("add-device " + c.Address() + " " + std::to_string(c.route)));
    }
    if (confirm == "off") {
      EXPECT_TRUE(WaitUntil([&] { return IsMineOn(c, a.uuid) == "1"; })) << c.Ask("devices");
    } else {
      EXPECT_TRUE(WaitUntil([&] { return c.Ask("waiting").find(a.uuid) != std::string::npos; }))
          << c.Ask("waiting");
      EXPECT_EQ("0", IsMineOn(c, a.uuid)) << "taken before the user's yes";
      ASSERT_EQ("ok", c.Ask("accept-device " + a.uuid));
      EXPECT_TRUE(WaitUntil([&] { return IsMineOn(c, a.uuid) == "1"; })) << c.Ask("devices");
    }
    EXPECT_FALSE(FileHas(c.log, "which has no key and is not known there"));
    EXPECT_FALSE(FileHas(c.log, "where it is not known or with a key not its own"));
    // A counts C as one of the account's devices: no refusal on the way
    // told A that C left the account.
    EXPECT_TRUE(WaitUntil([&] { return IsMineOn(a, c.uuid) == "1"; })) << a.Ask("devices");
  }
};

TEST_F(EndToEndNamedByAnother, JoinsAtOnceWhereNewDevicesNeedNoYes) { Run("off", true); }

TEST_F(EndToEndNamedByAnother, IsAskedAboutAtOnceWhereNewDevicesWaitForTheUser) {
  Run("on", true);
}

TEST_F(EndToEndNamedByAnother, JoinsByTheDescriptionItPushesWhenOnlyItWasTold) {
  Run("off", false);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
