/*
 * Checks the listener's routing, its queue of early starts and its locking without creating a
 * window. A recording poster stands in for the real one and stores each message as a tuple, so
 * whole sequences can be compared in order. The window pointers are made-up addresses that must
 * not be dereferenced.
 */
#include "desktop/app/event_listener.h"

#include <thread>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Post = std::tuple<CWnd*, UINT, WPARAM, LPARAM>;

struct Recorder {
  std::mutex lock;
  std::vector<Post> posts;
  // The returned function captures this, so the recorder must outlive the listener. The tests
  // declare it first, which makes it the last to be destroyed.
  CEventListener::Poster poster() {
    return [this](CWnd* w, UINT m, WPARAM wp, LPARAM lp) {
      std::lock_guard<std::mutex> g(lock);
      posts.emplace_back(w, m, wp, lp);
    };
  }
};

// Windows are only compared, never touched.
CWnd* const kMain = reinterpret_cast<CWnd*>(0x10);
CWnd* const kSync = reinterpret_cast<CWnd*>(0x20);
CWnd* const kBackup = reinterpret_cast<CWnd*>(0x30);

TEST(EventListener, KeepsEarlyStartsAndDeliversLatestFirst) {
  Recorder r;
  CEventListener listener(r.poster());
  listener.NotifySyncStart(4);
  listener.NotifySyncStart(9);
  listener.NotifySyncFinish(9);  // no pages yet: dropped
  listener.NotifySyncModify();
  listener.NotifyFilesUpdated(2);
  EXPECT_TRUE(r.posts.empty());

  listener.SetMainWindow(kMain);
  listener.AttachPages(kSync, kBackup);
  // Starts 4 and 9 were queued in that order, so 9 comes out first, and each id goes to the sync
  // page before the backup page.
  const std::vector<Post> expected = {
      {kSync, 0x509, 0, 9}, {kBackup, 0x509, 0, 9}, {kSync, 0x509, 0, 4}, {kBackup, 0x509, 0, 4}};
  EXPECT_EQ(expected, r.posts);

  // Attaching again delivers nothing twice.
  r.posts.clear();
  listener.AttachPages(kSync, kBackup);
  EXPECT_TRUE(r.posts.empty());
}

TEST(EventListener, RoutesEachEventToItsWindows) {
  Recorder r;
  CEventListener listener(r.poster());
  listener.SetMainWindow(kMain);
  listener.AttachPages(kSync, kBackup);
  listener.NotifySyncStart(5);
  listener.NotifySyncFinish(5);
  listener.NotifySyncModify();
  listener.NotifyBackupModify();
  listener.NotifyFilesUpdated(0);
  listener.NotifyFilesUpdated(7);
  // The third value is the event kind: 0 busy, 1 idle, 2 list changed, 3 files updated. The last
  // is the sync id or file count, and a count of 0 is posted too.
  const std::vector<Post> expected = {
      {kSync, 0x509, 0, 5},   {kBackup, 0x509, 0, 5}, {kSync, 0x509, 1, 5},
      {kBackup, 0x509, 1, 5}, {kSync, 0x509, 2, 0},   {kBackup, 0x509, 2, 0},
      {kMain, 0x509, 3, 0},   {kMain, 0x509, 3, 7}};
  EXPECT_EQ(expected, r.posts);

  r.posts.clear();
  listener.DetachWindows();
  listener.NotifyFilesUpdated(1);
  listener.NotifySyncModify();
  EXPECT_TRUE(r.posts.empty());
}

// Attaching while another thread reports starts lets some ids pass through the queue and others go
// straight out. The split varies from run to run, hence the 50 rounds and a check on counts, not
// on order.
TEST(EventListener, StartRacingAttachIsDeliveredExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Recorder r;
    CEventListener listener(r.poster());
    std::thread kernel([&]() {
      for (int id = 1; id <= 20; ++id) listener.NotifySyncStart(id);
    });
    listener.AttachPages(kSync, kBackup);
    // After the join no other thread touches posts, so reading it below needs no lock.
    kernel.join();
    // 21 slots let ids 1 to 20 serve directly as indexes; slot 0 stays unused.
    std::vector<int> seen(21, 0);
    for (const Post& p : r.posts) {
      if (std::get<0>(p) == kSync) ++seen[static_cast<size_t>(std::get<3>(p))];
    }
    for (int id = 1; id <= 20; ++id) ASSERT_EQ(1, seen[static_cast<size_t>(id)]) << id;
  }
}

}  // namespace
