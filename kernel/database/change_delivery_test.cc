// When observers are told of a change, seen from two threads: a write made
// inside a batch (by one of its conditions) must not wait for an observer
// while the batch holds its database, as that observer may be waiting for the
// same database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"

namespace yt {
namespace {

using testing_support::RawRows;
using testing_support::FillFile;
using testing_support::FnCondition;
using testing_support::TempDir;

const char kTree[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Child exit codes.
constexpr int kPassed = 0;
constexpr int kSetupFailed = 10;
constexpr int kNeverMet = 11;  // the two threads never reached their meeting point
constexpr int kWrongOutcome = 12;

// Waits (polling, generously) until flag is set; false when it never was.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 30000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag.load();
}

// Runs body in a child process; the outcome is its exit code, or -1 when it
// has not ended within the time-out (then it is killed).
int RunInChild(const std::function<int()>& body, int timeout_s) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -2;
  for (int i = 0; i < timeout_s * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class FnObserver : public ContentObserver {
 public:
  explicit FnObserver(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnHandleChange(void*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

int32_t PutConfig(const char* name) {
  ContentValues v;
  v.PutString("name", name, false);
  v.PutString("value", "1", false);
  return GetContentResolver()->Insert(ConfigUri(), v, kConflictAbort);
}

int32_t PutFile(const char* path) {
  ContentValues v;
  FillFile(&v, path);
  return GetContentResolver()->Insert(TreeFileUri(kTree), v, kConflictAbort);
}

// One thread applies a batch of the main database whose condition writes a
// row (as the removal of a local tree drops its sync list from inside the
// batch that stores a peer's trees). The other thread's write wakes an
// observer that reads the main database (as the Tree table's change handler
// does). The observer is running when the condition writes, and the batch
// holds the main database when the observer reads.
struct Case {
  const char* name;
  bool nested_write_in_tree;    // the condition writes a tree's row, else a main row
  bool observer_on_tree_files;  // the reading observer follows the tree's File table
};

int RunCase(const Case& c, const std::string& folder) {
  if (InitContentFramework(folder) != ERR_SUCCESS) return kSetupFailed;
  ContentResolver* r = GetContentResolver();
  auto tree = std::make_shared<TreeProvider>(kTree);
  if (tree->OnCreate(folder) != ERR_SUCCESS || !r->AddProvider(tree)) return kSetupFailed;
  tree.reset();

  std::atomic<bool> observer_inside{false}, batch_inside{false}, met{true};
  std::atomic<int> reads{0};
  FnObserver reader([&] {
    if (observer_inside.exchange(true)) return;  // only the first run meets the batch
    if (!WaitFor(batch_inside)) met = false;
    reads += r->QueryInt(TreeUri(), "id", -1, "id > 0") >= -1 ? 1 : 0;
  });
  const Uri observed = c.observer_on_tree_files ? TreeFileUri(kTree) : TreeUri();
  r->RegisterContentObserver(observed, false, &reader);

  // What the nested write's own observer sees: the batch's row committed.
  std::atomic<int> told{0};
  std::atomic<bool> saw_batch_row{false};
  const std::string main_file = folder + "/Yaltor.db";
  FnObserver nested_observer([&] {
    ++told;
    if (RawRows(main_file, "SELECT name FROM Config WHERE name = 'batch'").size() == 1) {
      saw_batch_row = true;
    }
  });
  const Uri nested_uri = c.nested_write_in_tree ? TreeFileUri(kTree) : ConfigUri();
  r->RegisterContentObserver(nested_uri, false, &nested_observer);

  std::thread waker([&] {
    if (c.observer_on_tree_files) {
      PutFile("/wake");
    } else {
      ContentValues v;
      v.PutString("uuid", "7c9e6679-7425-40de-944b-e07fc1f90ae7", false);
      v.PutInt("sync_id", 1);
      v.PutInt("status", 1);
      v.PutInt64("last_find", -1);
      r->Insert(TreeUri(), v, kConflictAbort);
    }
  });
  std::thread batcher([&] {
    // The batch starts once the observer runs: started first, it would hold
    // the main database the waker's write needs, and the two never meet.
    if (!WaitFor(observer_inside)) met = false;
    OperationList ops;
    InsertOperation* op = ops.NewInsertOperation(ConfigUri(), kConflictAbort);
    op->GetContentValues()->PutString("name", "batch", false);
    op->GetContentValues()->PutString("value", "1", false);
    op->SetCondition(new FnCondition([&](ContentOperation*) {
                       batch_inside = true;
                       if (!WaitFor(observer_inside)) met = false;
                       return c.nested_write_in_tree ? PutFile("/nested") > 0
                                                     : PutConfig("nested") > 0;
                     }),
                     true);
    r->ApplyBatch(kMainAuthority, &ops);
  });
  waker.join();
  batcher.join();
  r->UnregisterContentObserver(observed, &reader);
  r->UnregisterContentObserver(nested_uri, &nested_observer);
  CleanUpContentFramework();
  if (!met) return kNeverMet;
  if (reads.load() != 1) return kWrongOutcome;
  if (RawRows(main_file, "SELECT name FROM Config ORDER BY name") !=
      std::vector<std::string>(c.nested_write_in_tree ? std::vector<std::string>{"batch"}
                                                      : std::vector<std::string>{"batch",
                                                                                 "nested"})) {
    return kWrongOutcome;
  }
  // The nested write's observer was still told, once the batch was in.
  if (told.load() < 1 || !saw_batch_row.load()) return kWrongOutcome;
  return kPassed;
}

TEST(ChangeDeliveryTest, WriteInsideABatchNeverWaitsForAnObserverReadingItsDatabase) {
  const Case cases[] = {
      {"main row written in a main batch, Tree observer reads main", false, false},
      {"tree row written in a main batch, tree File observer reads main", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A deadlock never ends: a child that has not ended in a minute (it
    // needs milliseconds) is stuck for good.
    int outcome = RunInChild([&] { return RunCase(c, dir.path()); }, 60);
    EXPECT_NE(-1, outcome) << "the two threads deadlocked";
    EXPECT_EQ(kPassed, outcome);
  }
}

}  // namespace
}  // namespace yt
