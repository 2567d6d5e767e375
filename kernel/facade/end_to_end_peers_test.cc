// Kernels in separate processes that meet again after being apart, work on
// one file at the same moment, or share a sync read-only: concurrent edits
// leave one conflict copy and lose nothing, a restarted device is synced
// again at once, and a read-only member sends nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// Both devices change one file while apart: after they meet, both folders
// hold the file and one conflict copy, and neither edit is lost. Then both
// change another file at the same moment while together: each device starts
// its sync of the pair at once and refuses the other's transfer, and the
// refused side tries again soon, so this conflict is settled too. Last, a
// folder made on one side meets a file of the same name made on the other.
TEST_F(EndToEnd, ConcurrentEditsLeaveOneConflictCopy) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Write(a.root + "/shared.txt", "base");
  ExpectEverywhere({{"/shared.txt", "base"}}, {&a, &b});
  ASSERT_EQ(0, b.host->Quit());
  Write(a.root + "/shared.txt", "edited on a");
  std::string files;
  ASSERT_TRUE(WaitUntil([&] {
    files = a.Ask("files " + a.TreeUuid());
    return files.find("/shared.txt:1:11:") != std::string::npos;
  })) << files;
  Write(b.root + "/shared.txt", "edited on b, while away");
  Start(&b);
  Meet(a, b);
  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] {
    got = Take(a.root);
    return got.size() == 2 && got == Take(b.root);
  })) << "a has\n" << Describe(got) << "b has\n" << Describe(Take(b.root));
  ASSERT_EQ(1u, got.count("/shared.txt"));
  std::string aside = got["/shared.txt"] == "edited on a" ? "edited on b, while away"
                                                          : "edited on a";
  ASSERT_EQ(1u, got.count(CopyOf("/shared.txt", aside))) << Describe(got);
  std::set<std::string> contents = {got["/shared.txt"], got[CopyOf("/shared.txt", aside)]};
  EXPECT_EQ((std::set<std::string>{"edited on a", "edited on b, while away"}), contents);

  Write(a.root + "/together.txt", "a's words");
  Write(b.root + "/together.txt", "b's words");
  ASSERT_TRUE(WaitUntil([&] {
    got = Take(a.root);
    return got.size() == 4 && got == Take(b.root);
  })) << "a has\n" << Describe(got) << "b has\n" << Describe(Take(b.root));
  ASSERT_EQ(1u, got.count("/together.txt")) << Describe(got);
  aside = got["/together.txt"] == "a's words" ? "b's words" : "a's words";
  ASSERT_EQ(1u, got.count(CopyOf("/together.txt", aside))) << Describe(got);
  contents = {got["/together.txt"], got[CopyOf("/together.txt", aside)]};
  EXPECT_EQ((std::set<std::string>{"a's words", "b's words"}), contents);

  // A folder on one side against a file of the same name on the other: the
  // folder keeps the name, the file is kept under a conflict name.
  ASSERT_EQ(0, mkdir((a.root + "/clash").c_str(), 0700));
  Write(a.root + "/clash/inside.txt", "inside a's folder");
  Write(b.root + "/clash", "b's file");
  ASSERT_TRUE(WaitUntil([&] {
    got = Take(a.root);
    return got.size() == 7 && got == Take(b.root);
  })) << "a has\n" << Describe(got) << "b has\n" << Describe(Take(b.root));
  EXPECT_EQ("/", got["/clash"]);
  EXPECT_EQ("inside a's folder", got["/clash/inside.txt"]);
  EXPECT_EQ("b's file", got[CopyOf("/clash", "b's file")]) << Describe(got);
}

// Two devices that find each other by their LAN search: one that stops
// (cleanly, then as in a crash) and starts again is found again and synced
// at once, both ways, with no address given and long before the periodic
// sync.
TEST_F(EndToEnd, ARestartedDeviceIsFoundAndSyncedAgainPromptly) {
  const int32_t a_discover = HostProcess::FreeHostPort(false);
  const int32_t b_discover = HostProcess::FreeHostPort(false);
  Device& a = Launch("a", kAccount, b_discover, a_discover);
  Device& b = Launch("b", kAccount, a_discover, b_discover);
  ShareFolder(a, b);
  Snapshot want = {{"/first.txt", "first"}};
  Write(a.root + "/first.txt", "first");
  ExpectEverywhere(want, {&a, &b});

  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "after a clean stop");
    if (crash) {
      b.host->Kill();
    } else {
      ASSERT_EQ(0, b.host->Quit());
    }
    const std::string name = crash ? "/crash" : "/stop";
    Write(a.root + name + "-a.txt", "written on a while b was away");
    std::string files;
    ASSERT_TRUE(WaitUntil([&] {
      files = a.Ask("files " + a.TreeUuid());
      return files.find(name + "-a.txt:") != std::string::npos;
    })) << files;
    Start(&b);
    want[name + "-a.txt"] = "written on a while b was away";
    ExpectEverywhere(want, {&a, &b});
    Write(b.root + name + "-b.txt", "written on b after its start");
    want[name + "-b.txt"] = "written on b after its start";
    ExpectEverywhere(want, {&a, &b});
  }
}

// Without a LAN search or any other way to find each other, two devices
// that met once reach each other again at their stored addresses after a
// clean stop and start of either, both ways, with nothing given again. The
// restarted device keeps its data port, although the port's last
// connections still linger in the system when it starts again.
TEST_F(EndToEnd, ADeviceRestartedCleanlyReachesItsStoredDevicesAndKeepsItsDataPort) {
  Device& a = Launch("a");
  Device& b = Launch("b");
  ShareFolder(a, b);
  Snapshot want = {{"/first.txt", "first"}};
  Write(a.root + "/first.txt", "first");
  ExpectEverywhere(want, {&a, &b});

  for (Device* restarted : {&a, &b}) {
    Device& d = *restarted;
    Device& other = restarted == &a ? b : a;
    SCOPED_TRACE(d.name + " restarted");
    // A connection to the data port that the device ends as it stops: the
    // port is left with a connection in its last state for a while.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(d.data));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(held, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    const std::string ask = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(ask.size()), send(held, ask.data(), ask.size(), MSG_NOSIGNAL));
    char answer[256];
    ASSERT_GT(recv(held, answer, sizeof(answer), 0), 0);
    const int32_t data_port = d.data;
    ASSERT_EQ(0, d.host->Quit());
    close(held);
    Start(&d);
    EXPECT_EQ(data_port, d.data);
    const std::string name = "/after-" + d.name + "-restarted";
    Write(d.root + name + "-here.txt", "written on the restarted device");
    Write(other.root + name + "-there.txt", "written on the other device");
    want[name + "-here.txt"] = "written on the restarted device";
    want[name + "-there.txt"] = "written on the other device";
    ExpectEverywhere(want, {&a, &b});
  }
}

// Two devices of one account and a third device of another account that
// shares their sync read-only: it receives every file of both, while its own
// edits and new files stay on it. Its edit of a received file is set aside
// under a conflict name and the file takes the others' version again; a
// file it deletes is given back.
TEST_F(EndToEnd, AThirdDeviceSharingTheSyncReadOnlyReceivesEverythingAndSendsNothing) {
  // Devices are told apart by address: B has its own 127.0.0.x, while A and
  // C, which find each other by LAN search, stay on 127.0.0.1 (no device
  // here knows both of them at an address).
  Device& a = Launch("a");
  Device& b = LaunchAt("b", "127.0.0.12");
  ShareFolder(a, b);
  Write(a.root + "/from-a.txt", "written on a");
  ASSERT_EQ(0, mkdir((b.root + "/from-b").c_str(), 0700));
  Write(b.root + "/from-b/note.txt", "written on b");
  Snapshot want = {{"/from-a.txt", "written on a"},
                   {"/from-b", "/"},
                   {"/from-b/note.txt", "written on b"}};
  ExpectEverywhere(want, {&a, &b});

  // C's LAN search reaches A, whose device search then finds C.
  Device& c = Launch("c", "e2e-other-account-Pass", a.discover);
  ASSERT_NO_FATAL_FAILURE(ShareWithStranger(a, 1));
  std::string syncs;
  ASSERT_TRUE(WaitUntil([&] {
    syncs = c.Ask("syncs");
    return syncs.find(":" + sync_uuid_ + ":") != std::string::npos;
  })) << syncs;
  std::istringstream words(syncs.substr(3));
  std::string w;
  while (words >> w) {
    if (w.find(":" + sync_uuid_ + ":") != std::string::npos) c.sync = atoi(w.c_str());
  }
  // Until C takes it up, the share waits there as an invitation for C's
  // user, from A's address; one that does not wait cannot be refused.
  const std::string invitations = c.Ask("invitations");
  EXPECT_NE(std::string::npos,
            invitations.find(std::to_string(c.sync) + ":" + sync_uuid_ + ":docs:"))
      << invitations;
  EXPECT_NE(std::string::npos, invitations.find(":127.0.0.1 ")) << invitations;
  EXPECT_EQ(0u, c.Ask("refuse-invitation " + std::to_string(c.sync + 1000)).rfind("err 7", 0));
  std::string ok;
  std::istringstream tree(c.Ask("create-tree " + std::to_string(c.sync) + " " + c.root));
  ASSERT_TRUE(tree >> ok >> c.tree);
  ASSERT_EQ("ok", ok);
  ASSERT_EQ("ok", c.Ask("add-favorite " + std::to_string(c.tree) + " /"));
  ExpectEverywhere(want, {&a, &b, &c});
  EXPECT_EQ("ok", c.Ask("invitations"));

  // C edits a received file, deletes another and makes a new one. The
  // deleted file comes back: C may not remove it from the sync.
  Write(c.root + "/from-a.txt", "edited on c");
  ASSERT_EQ(0, unlink((c.root + "/from-b/note.txt").c_str()));
  Write(c.root + "/only-on-c.txt", "new on c");
  Snapshot on_c = want;
  on_c["/from-a.conflict.txt"] = "edited on c";
  on_c["/only-on-c.txt"] = "new on c";
  ExpectEverywhere(on_c, {&c});
  // A later edit on B reaches everybody; by then C has had its turns to
  // send, and A and B still hold nothing of C's.
  Write(b.root + "/from-b/note.txt", "written on b again");
  want["/from-b/note.txt"] = "written on b again";
  on_c["/from-b/note.txt"] = "written on b again";
  ExpectEverywhere(want, {&a, &b});
  ExpectEverywhere(on_c, {&c});
  EXPECT_EQ(want, Take(a.root));
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
