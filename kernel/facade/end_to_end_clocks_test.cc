// Devices whose clocks disagree, as real computers' do: one a few minutes
// ahead, one hours apart (a computer that keeps its clock in local time).
// Requests are fresh by their recipient's own run and clock, so neither
// side refuses the other for the time its calendar shows: files travel both
// ways, a sync made on either side is learnt by the other, and so after a
// restart of either one.
#include <sstream>
#include <string>

#include "kernel/facade/end_to_end_fixture.h"

namespace yt {
namespace kernel_test {
namespace {

class EndToEndClocks : public EndToEnd, public ::testing::WithParamInterface<int64_t> {
 protected:
  // Each side makes a file and a sync of its own; both reach the other.
  void BothWays(Device& a, Device& b, const std::string& round) {
    Write(a.root + "/from-a-" + round + ".txt", "a " + round);
    Write(b.root + "/from-b-" + round + ".txt", "b " + round);
    want_["/from-a-" + round + ".txt"] = "a " + round;
    want_["/from-b-" + round + ".txt"] = "b " + round;
    ExpectEverywhere(want_, {&a, &b});
    for (Device* maker : {&a, &b}) {
      Device& other = maker == &a ? b : a;
      std::istringstream created(maker->Ask("create-sync " + maker->name + "-" + round));
      std::string ok, uuid;
      int32_t id = -1;
      ASSERT_TRUE(created >> ok >> id >> uuid) << ok;
      // A sync is listed with a folder of its own.
      const std::string root = dir_ + "/" + maker->name + "-" + round;
      ASSERT_EQ(0, mkdir(root.c_str(), 0700));
      ASSERT_EQ(0u, maker->Ask("create-tree " + std::to_string(id) + " " + root).rfind("ok", 0));
      std::string syncs;
      EXPECT_TRUE(WaitUntil([&] {
        syncs = other.Ask("syncs");
        return syncs.find(":" + uuid + ":") != std::string::npos;
      })) << other.name << " never learnt " << maker->name << "'s sync made in round " << round
          << ": " << syncs;
    }
  }
  Snapshot want_;
};

TEST_P(EndToEndClocks, DevicesWhoseClocksDisagreeSyncBothWaysAndAfterRestarts) {
  Device& a = Add("a", kAccount, 0, 0);
  a.address = "127.0.0.31";
  a.clock_offset = GetParam();
  Start(&a);
  Device& b = LaunchAt("b", "127.0.0.32");
  ShareFolder(a, b);
  BothWays(a, b, "first");
  // Each restart starts a run of its own: the other side learns it at its
  // next request, whatever the clocks say.
  for (Device* restarted : {&a, &b}) {
    SCOPED_TRACE(restarted->name + " restarted");
    ASSERT_EQ(0, restarted->host->Quit());
    Start(restarted);
    BothWays(a, b, restarted->name + "-restarted");
  }
}

INSTANTIATE_TEST_SUITE_P(Ahead, EndToEndClocks, ::testing::Values(5 * 60, 2 * 3600, -2 * 3600),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           const int64_t s = info.param;
                           return std::string(s < 0 ? "Behind" : "Ahead") +
                                  std::to_string((s < 0 ? -s : s) / 60) + "Minutes";
                         });

}  // namespace
}  // namespace kernel_test
}  // namespace yt
