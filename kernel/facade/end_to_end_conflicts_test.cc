// Three kernels in separate processes that change the same files while
// apart: every device must end with the same bytes under the same names,
// every version kept, one copy per version and no copy of a copy.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

// The files of one name, "/f3.txt" and its conflict copies, by their name:
// the part of the name before ".txt" or ".conflict".
std::string BaseOf(const std::string& path) {
  size_t cut = path.find('.');
  return cut == std::string::npos ? path : path.substr(0, cut);
}

// B and C are stopped; A and B edit the same files and C only touches their
// times, so each file has three concurrent versions. Once all three meet
// they settle: the three folders are identical and stay so, each version of
// each file is there once (under the name or a conflict name), and no
// conflict name is built on another one.
TEST_F(EndToEnd, ConflictsAmongThreeDevicesSettleAlikeEverywhere) {
  // Devices are told apart by the address they are known at: each of the
  // three has its own 127.0.0.x.
  std::vector<Device*> all;
  for (const char* n : {"a", "b", "c"}) {
    Device& d = Add(n, kAccount, 0, 0);
    d.address = std::string("127.0.0.") + std::to_string(31 + static_cast<int>(all.size()));
    Start(&d);
    all.push_back(&d);
  }
  Device& a = *all[0];
  Device& b = *all[1];
  Device& c = *all[2];
  ShareFolder(a, b);
  Join(a, c);
  Meet(b, c);
  const int kFiles = 6;
  auto name = [](int i) { return "/f" + std::to_string(i) + ".txt"; };
  Snapshot base;
  for (int i = 0; i < kFiles; ++i) {
    base[name(i)] = "base " + std::to_string(i);
    Write(a.root + name(i), base[name(i)]);
  }
  ExpectEverywhere(base, {&a, &b, &c});

  ASSERT_EQ(0, b.host->Quit());
  ASSERT_EQ(0, c.host->Quit());
  for (int i = 0; i < kFiles; ++i) {
    Write(a.root + name(i), "a's edit " + std::to_string(i));
    Write(b.root + name(i), "b's edit " + std::to_string(i) + ", made while away");
    struct utimbuf old = {1500000000, 1500000000 + i};
    ASSERT_EQ(0, utime((c.root + name(i)).c_str(), &old));
  }
  std::string files;
  ASSERT_TRUE(WaitUntil([&] {
    files = a.Ask("files " + a.TreeUuid());
    for (int i = 0; i < kFiles; ++i) {
      std::string row = name(i) + ":1:" + std::to_string(("a's edit " + std::to_string(i)).size());
      if (files.find(row + ":") == std::string::npos) return false;
    }
    return true;
  })) << files;
  Start(&b);
  Start(&c);
  Meet(a, b);
  Meet(a, c);
  Meet(b, c);

  // Every version of every file somewhere, and all three folders alike.
  auto settled = [&](Snapshot* got) {
    *got = Take(a.root);
    if (*got != Take(b.root) || *got != Take(c.root)) return false;
    std::set<std::string> bytes;
    for (const auto& e : *got) bytes.insert(e.second);
    for (int i = 0; i < kFiles; ++i) {
      for (const std::string& v : {"a's edit " + std::to_string(i),
                                   "b's edit " + std::to_string(i) + ", made while away",
                                   base[name(i)]}) {
        if (bytes.count(v) == 0) return false;
      }
    }
    return true;
  };
  Snapshot got;
  ASSERT_TRUE(WaitUntil([&] { return settled(&got); }, std::chrono::seconds(180)))
      << "a has\n" << Describe(Take(a.root)) << "b has\n" << Describe(Take(b.root))
      << "c has\n" << Describe(Take(c.root));
  // Nothing is still to be done: further syncs of every pair change nothing.
  for (Device* d : {&a, &b, &c}) d->Ask("sync-once " + std::to_string(d->sync));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  Snapshot later;
  ASSERT_TRUE(WaitUntil([&] { return settled(&later); }))
      << "a has\n" << Describe(Take(a.root)) << "b has\n" << Describe(Take(b.root))
      << "c has\n" << Describe(Take(c.root));
  EXPECT_EQ(got, later) << "before\n" << Describe(got) << "after\n" << Describe(later);

  std::map<std::string, std::multiset<std::string>> versions;
  for (const auto& e : later) {
    EXPECT_EQ(std::string::npos, e.first.find(".conflict.conflict")) << e.first;
    EXPECT_EQ(e.first.find(".conflict"), e.first.rfind(".conflict")) << e.first;
    // A copy is named after the version it holds, alike everywhere.
    if (e.first.find(".conflict") != std::string::npos) {
      EXPECT_EQ(CopyOf(BaseOf(e.first) + ".txt", e.second), e.first) << Describe(later);
    }
    versions[BaseOf(e.first)].insert(e.second);
  }
  ASSERT_EQ(static_cast<size_t>(kFiles), versions.size()) << Describe(later);
  for (const auto& v : versions) {
    // Three versions, each held once: none lost, no other bytes, and no
    // version set aside under two names.
    EXPECT_EQ(3u, std::set<std::string>(v.second.begin(), v.second.end()).size())
        << v.first << "\n" << Describe(later);
    EXPECT_EQ(3u, v.second.size()) << v.first << "\n" << Describe(later);
  }

  // A conflict copy edited on two devices while apart gives one more copy,
  // named after the file the copy was made for.
  std::string copy;
  for (const auto& e : later) {
    if (BaseOf(e.first) == "/f0" && e.first != name(0)) copy = e.first;
  }
  ASSERT_FALSE(copy.empty()) << Describe(later);
  ASSERT_EQ(0, b.host->Quit());
  const std::string on_a = "a's edit of the copy", on_b = "b's edit of the copy, longer";
  Write(a.root + copy, on_a);
  Write(b.root + copy, on_b);
  ASSERT_TRUE(WaitUntil([&] {
    files = a.Ask("files " + a.TreeUuid());
    return files.find(copy + ":1:" + std::to_string(on_a.size()) + ":") != std::string::npos;
  })) << files;
  Start(&b);
  Meet(a, b);
  Meet(b, c);
  Snapshot last;
  ASSERT_TRUE(WaitUntil([&] {
    last = Take(a.root);
    if (last != Take(b.root) || last != Take(c.root)) return false;
    std::set<std::string> bytes;
    for (const auto& e : last) bytes.insert(e.second);
    return bytes.count(on_a) == 1 && bytes.count(on_b) == 1;
  }, std::chrono::seconds(180)))
      << "a has\n" << Describe(Take(a.root)) << "b has\n" << Describe(Take(b.root))
      << "c has\n" << Describe(Take(c.root));
  std::set<std::string> f0;
  for (const auto& e : last) {
    EXPECT_EQ(e.first.find(".conflict"), e.first.rfind(".conflict")) << e.first;
    if (BaseOf(e.first) == "/f0") f0.insert(e.second);
  }
  // The edit that lost the name went to the copy name of its own bytes.
  const std::string& lost = last[copy] == on_a ? on_b : on_a;
  EXPECT_EQ(lost, last[CopyOf(name(0), lost)]) << Describe(last);
  EXPECT_EQ(4u, f0.size()) << Describe(last);
  EXPECT_EQ(later.size() + 1, last.size()) << Describe(last);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
