#include "kernel/status/event_notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yt {
namespace {

class Recorder : public IEventListener {
 public:
  void NotifySyncStart(int32_t id) override { Add("start " + std::to_string(id)); }
  void NotifySyncFinish(int32_t id) override { Add("finish " + std::to_string(id)); }
  void NotifyFilesUpdated(int32_t n) override { Add("files " + std::to_string(n)); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST(EventNotifierTest, OverlappingWorkOnASyncIsOneBusyPeriodAndNothingGoesOutWithoutListener) {
  Recorder r;
  // Without a listener nothing is counted: a later period still starts.
  EventNotifier::NotifySyncStart(1);
  EventNotifier::NotifyFilesUpdated(3);
  EventNotifier::SetListener(&r);
  EventNotifier::NotifySyncStart(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([] {
      for (int k = 0; k < 100; k++) {
        EventNotifier::NotifySyncStart(1);
        EventNotifier::NotifySyncFinish(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sync 1 is still busy (one start open); sync 2 is counted on its own.
  EventNotifier::NotifySyncStart(2);
  EventNotifier::NotifySyncFinish(2);
  EventNotifier::NotifySyncFinish(1);
  EventNotifier::NotifyFilesUpdated(5);
  EventNotifier::SetListener(nullptr);
  EXPECT_EQ((std::vector<std::string>{"start 1", "start 2", "finish 2", "finish 1", "files 5"}),
            r.Take());
}

}  // namespace
}  // namespace yt
