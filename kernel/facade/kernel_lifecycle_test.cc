#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/rows/account_rows.h"
#include "kernel/rows/device_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/worker/inner_handlers.h"

namespace yt {
namespace kernel_test {
namespace {

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int ModeOf(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 0777) : -1;
}

TEST(KernelFactory, OnlyActualGivesTheKernel) {
  EXPECT_EQ(nullptr, GetYaltorKernel("virtual"));
  EXPECT_EQ(nullptr, GetYaltorKernel("other"));
  EXPECT_EQ(nullptr, GetYaltorKernel(nullptr));
  IYaltorKernel* k = GetYaltorKernel("actual");
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(k, GetYaltorKernel("actual"));
}

// Every operation before start-up: its value and the line naming it.
TEST_F(KernelTest, EveryOperationAnswersBeforeStartup) {
  IYaltorKernel* k = kernel_;
  SyncInfo si;
  std::vector<SyncInfo> sis;
  TreeInfo ti;
  TreeStatus ts;
  TreePairStatus tps;
  DiscoverDeviceResult dr;
  UpDownloadStatus us;
  BackupInfo bi;
  std::vector<BackupInfo> bis;
  std::vector<DeviceInfo> dis;
  std::vector<FileInfo> fis;
  std::string text;
  int32_t n = 0;
  struct Case {
    const char* logged;
    std::function<int64_t()> call;
    int64_t expected;
  };
  const Case cases[] = {
      {"SetDeviceName", [&] { return k->SetDeviceName("x"); }, 1},
      {"SetAccount", [&] { return k->SetAccount("a", ""); }, 1},
      {"GetDiscoverPort", [&] { return k->GetDiscoverPort(); }, 1},
      {"GetRoutePort", [&] { return k->GetRoutePort(); }, 1},
      {"GetDataPort", [&] { return k->GetDataPort(); }, 1},
      {"SetDiscoverPort", [&] { return k->SetDiscoverPort(4000); }, 1},
      {"SetRoutePort", [&] { return k->SetRoutePort(4000); }, 1},
      {"SetDataPort", [&] { return k->SetDataPort(4000); }, 1},
      {"GetTransferThreadCount", [&] { return k->GetTransferThreadCount(); }, 1},
      {"SetTransferThreadCount", [&] { return k->SetTransferThreadCount(2); }, 1},
      {"GetUploadLimit", [&] { return k->GetUploadLimit(); }, 1},
      {"GetDownloadLimit", [&] { return k->GetDownloadLimit(); }, 1},
      {"SetUploadLimit", [&] { return k->SetUploadLimit(2); }, 1},
      {"SetDownloadLimit", [&] { return k->SetDownloadLimit(2); }, 1},
      {"GetSyncInterval", [&] { return k->GetSyncInterval(); }, 1},
      {"SetSyncInterval", [&] { return k->SetSyncInterval(2); }, 1},
      {"QuerySyncInfo", [&] { return k->QuerySyncInfo(1, &si); }, 1},
      {"QuerySyncInfo", [&] { return k->QuerySyncInfo(&sis); }, 1},
      {"CreateSync", [&] { return k->CreateSync("s", &si); }, 1},
      {"DestroySync", [&] { return k->DestroySync(1); }, 1},
      {"ImportSync", [&] { return k->ImportSync("", &si); }, 1},
      {"ExportSync", [&] { return k->ExportSync(1, &text); }, 1},
      {"CreateTree", [&] { return k->CreateTree(1, "/tmp", &ti); }, 1},
      {"DestroyTree", [&] { return k->DestroyTree(1); }, 1},
      {"QueryTreeInfo", [&] { return k->QueryTreeInfo(1, &ti); }, 1},
      {"SetTreeRoot", [&] { return k->SetTreeRoot(1, "/tmp"); }, 1},
      {"AddFavorite", [&] { return k->AddFavorite(1, "/"); }, 1},
      {"DelFavorite", [&] { return k->DelFavorite(1, "/"); }, 1},
      {"IsFavorite", [&] { return k->IsFavorite(1, "/"); }, 1},
      {"HasFavorite", [&] { return k->HasFavorite(1) ? 1 : 0; }, 1},
      {"SyncOnce", [&] { return k->SyncOnce(1); }, 1},
      {"QueryTreeStatus", [&] { return k->QueryTreeStatus(-1, &ts); }, 1},
      {"QueryTreePairStatus", [&] { return k->QueryTreePairStatus(1, 2, &tps); }, 1},
      {"StartupDiscoverDevice", [&] { return k->StartupDiscoverDevice(1, &n); }, 1},
      {"GetDiscoveredDevice", [&] { return k->GetDiscoveredDevice(1, &dr); }, 1},
      {"ShutdownDiscoverDevice", [&] { return k->ShutdownDiscoverDevice(1); }, 1},
      {"ShareSync", [&] { return k->ShareSync(1, 0, 3); }, 1},
      {"SetShareSyncPerm", [&] { return k->DisconnectShareSyncDevice(2, 1); }, 1},
      {"SetShareSyncPerm", [&] { return k->DisconnectShareSync(1); }, 1},
      {"SetShareSyncPerm", [&] { return k->SetShareSyncPerm(2, 1, 3); }, 1},
      {"GetShareSyncPerm", [&] { return k->GetShareSyncPerm(2, 1, &n); }, 1},
      {"ExportSync", [&] { return k->ListSync(1, "/", &fis); }, 1},
      {"StartupDownload", [&] { return k->StartupDownload(1, "/a", &text, &n); }, 1},
      {"ShutdownDownload", [&] { return k->ShutdownDownload(1); }, 1},
      {"QueryDownloadStatus", [&] { return k->QueryDownloadStatus(1, &us); }, 1},
      {"SetDownloadCacheVolume", [&] { return k->SetDownloadCacheVolume(5); }, 1},
      {"GetDownloadCacheVolume", [&] { return k->GetDownloadCacheVolume(); }, 1},
      {"CleanUpDownloadCache", [&] { return k->CleanUpDownloadCache(); }, 1},
      {"GetDownloadCacheVolume", [&] { return k->GetDownloadCacheAmount(); }, 1},
      {"StartupUpload", [&] { return k->StartupUpload(1, "/a", "/b", &n); }, 1},
      {"ShutdownUpload", [&] { return k->ShutdownUpload(1); }, 1},
      {"QueryUploadStatus", [&] { return k->QueryUploadStatus(1, &us); }, 1},
      {"SetBackground", [&] { return k->SetBackground(); }, 1},
      {"SetBackground", [&] { return k->SetForeground(); }, 1},
      {"QueryBackupInfo", [&] { return k->QueryBackupInfo(1, &bi); }, 1},
      {"QueryBackupInfo", [&] { return k->QueryBackupInfo(&bis); }, 1},
      {"CreateBackup", [&] { return k->CreateBackup("b", "/tmp", &bi); }, 1},
      {"DestroyBackup", [&] { return k->DestroyBackup(1); }, 1},
      {"AddBackupTragetDevice", [&] { return k->AddBackupTragetDevice(1, 0, &ti, nullptr); }, 1},
      {"AddBackupTragetDevice", [&] { return k->AddBackupTargetDevice(1, 0, &ti, nullptr); }, 1},
      {"DelBackupDevice", [&] { return k->DelBackupDevice(1, 0); }, 1},
      {"DelBackupDevice", [&] { return k->DelBackupDevice(1); }, 1},
      {"ListBackupTargetDevice", [&] { return k->ListBackupTargetDevice(1, &dis); }, 1},
      {"DisableSync", [&] { return k->EnableSync(1); }, 1},
      {"DisableSync", [&] { return k->DisableSync(1); }, 1},
      {"SetBackupRoot", [&] { return k->SetBackupRoot("/tmp"); }, 1},
      {"SetSyncMode", [&] { return k->SetSyncMode(1, 2, 0, 0); }, 1},
      {"GetSyncMode", [&] { return k->GetSyncMode(1, 2, &n, &n); }, 1},
      {"GetSyncMode", [&] { return k->SetLocalDeviceAsCreator(1); }, 1},
  };
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_EQ(c.expected, c.call()) << c.logged;
    std::string line = std::string("2 You can not call ") + c.logged + " before call startup";
    EXPECT_TRUE(log_.Has(line)) << line;
  }
  const std::pair<const char*, std::function<std::string()>> texts[] = {
      {"GetDeviceUuid", [&] { return k->GetDeviceUuid(); }},
      {"GetDeviceName", [&] { return k->GetDeviceName(); }},
      {"GetAccountName", [&] { return k->GetAccountName(); }},
      {"GetBackupRoot", [&] { return k->GetBackupRoot(); }},
  };
  for (const auto& t : texts) {
    log_.Clear();
    EXPECT_EQ("", t.second()) << t.first;
    EXPECT_TRUE(log_.Has(std::string("You can not call ") + t.first)) << t.first;
  }
  // No check, no lock: the version and the transfer list answer anyway.
  log_.Clear();
  EXPECT_EQ(14, k->GetVersion());
  std::vector<TransferFileStatus> list(1);
  EXPECT_EQ(0, k->QueryTransferList(-1, &list, 0, -1));
  EXPECT_TRUE(log_.Lines().empty());
  k->Shutdown();
  EXPECT_TRUE(log_.Has("You can not call Shutdown before call startup"));
}

TEST_F(KernelTest, FirstRunThenStartAndStop) {
  // A home without an account is not startable: the desktop's cue for its
  // first-run wizard.
  EXPECT_EQ(ERR_READ_CONFIG,
            kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr));
  EXPECT_FALSE(kernel_->started());
  // Nor does the shutdown of what it never started leave a warning.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(std::to_string(LOG_INFO), line.substr(0, line.find(' '))) << "a first start is no fault: " << line;
  }
  // Start-up takes the whole descriptor allowance.
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  struct rlimit low = limit;
  if (low.rlim_max > 256) low.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  ASSERT_EQ(ERR_SUCCESS, Start());
  EXPECT_TRUE(kernel_->started());
  struct rlimit now;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_EQ(limit.rlim_max, now.rlim_cur);
  EXPECT_EQ(0700, ModeOf(data_));
  EXPECT_EQ(0700, ModeOf(data_ + "/Database"));
  EXPECT_EQ(0600, ModeOf(data_ + "/Database/Yaltor.db"));
  EXPECT_EQ(kPassphrase, kernel_->GetAccountName());
  EXPECT_EQ(36u, kernel_->GetDeviceUuid().size());
  EXPECT_EQ(discover_port_, kernel_->GetDiscoverPort());
  // The backup root given to Initialize is still there after the reset.
  EXPECT_EQ(backup_, kernel_->GetBackupRoot());
  // A second start-up starts nothing; Initialize is refused while running.
  EXPECT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), -1, nullptr, nullptr));
  EXPECT_EQ(ERR_GENERAL, kernel_->Initialize(data_.c_str(), "x", "", nullptr));
  EXPECT_EQ(kPassphrase, kernel_->GetAccountName());
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(std::string::npos, line.find(kPassphrase)) << line;
  }
  kernel_->Shutdown();
  EXPECT_FALSE(kernel_->started());
  EXPECT_EQ(nullptr, GetZmqContext());
  // The next start reads the root and the account back from the store.
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), -1, nullptr, nullptr));
  EXPECT_EQ(backup_, kernel_->GetBackupRoot());
  EXPECT_EQ(discover_port_, kernel_->GetDiscoverPort());
}

// The data folder lies on a disk with no room left: the first start and
// the set-up of the store answer that the disk is full (not a database
// error), in this process as the desktop tries them; once there is room
// the same process sets the store up and starts.
TEST_F(KernelTest, FirstStartOnAFullDataDiskSaysSoAndGoesThroughOnceThereIsRoom) {
  ASSERT_EQ(0, mkdir(data_.c_str(), 0700));
  if (mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{data_};
  const std::string filler = data_ + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_LE(0, fd);
  const std::string block(1 << 16, 'f');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) > 0) {
    }
  }
  close(fd);

  EXPECT_EQ(ERR_DATA_DISK_FULL, kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr));
  EXPECT_EQ(ERR_DATA_DISK_FULL, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
  EXPECT_FALSE(kernel_->started());
  EXPECT_TRUE(log_.Has("The disk of the data folder"));

  ASSERT_EQ(0, unlink(filler.c_str()));
  EXPECT_EQ(ERR_READ_CONFIG, kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr));
  ASSERT_EQ(ERR_SUCCESS, Start());
  EXPECT_EQ(kPassphrase, kernel_->GetAccountName());
  kernel_->Shutdown();
}

TEST_F(KernelTest, StartAndStopInALoopLeaveNothingBehind) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  kernel_->Shutdown();
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 15; ++i) {
    if (i % 3 == 0) {
      ASSERT_EQ(ERR_SUCCESS, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
    }
    // A discover port free now: between two starts another test's process
    // may take the one the last start used.
    ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr))
        << i;
    kernel_->Shutdown();
  }
  EXPECT_EQ(threads, CountEntries("/proc/self/task"));
  EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
  for (int which = 0; which < 5; ++which) EXPECT_FALSE(kernel_->IsTimerArmedForTest(which));
}

// A first start (no account stored) whose discover port another program
// holds says so before the desktop asks for a pass phrase: the start after
// the set-up would fail on it. Nothing is stored; once the port is free the
// first start is a first start again.
TEST_F(KernelTest, AFirstStartSaysAHeldDiscoverPortBeforeTheSetUp) {
  const int32_t busy = FreePort(false);
  int32_t before = -1;
  {
    OsUdpSocket udp("udp://*:" + std::to_string(busy));
    ASSERT_EQ(0, udp.Bind());
    EXPECT_EQ(ERR_ADDRESS_IN_USE, kernel_->Startup(data_.c_str(), busy, nullptr, nullptr));
    EXPECT_FALSE(kernel_->started());
    // The port the store would use when the caller names none.
    before = Config::GetDiscoverPort();
    Config::SetDiscoverPort(busy);
    EXPECT_EQ(ERR_ADDRESS_IN_USE, kernel_->Startup(data_.c_str(), -1, nullptr, nullptr));
    EXPECT_FALSE(kernel_->started());
  }
  EXPECT_EQ(ERR_READ_CONFIG, kernel_->Startup(data_.c_str(), busy, nullptr, nullptr));
  EXPECT_EQ(ERR_READ_CONFIG, kernel_->Startup(data_.c_str(), -1, nullptr, nullptr));
  Config::SetDiscoverPort(before);
  ASSERT_EQ(ERR_SUCCESS, Start());
}

TEST_F(KernelTest, PortChecksAtStartup) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
  // A data port another program holds is replaced by a free one, which the
  // store keeps.
  int32_t data = FreePort(true);
  OsTcpSocket holder("tcp://*:" + std::to_string(data));
  ASSERT_EQ(0, holder.Bind());
  ASSERT_EQ(0, holder.Listen(1));
  ASSERT_EQ(ERR_SUCCESS, SaveDataPort(data));
  // A discover port given by the caller is never replaced.
  EXPECT_EQ(ERR_INVALID_PORT, kernel_->Startup(data_.c_str(), 80, nullptr, nullptr));
  EXPECT_FALSE(kernel_->started());
  int32_t busy = FreePort(false);
  {
    OsUdpSocket udp("udp://*:" + std::to_string(busy));
    ASSERT_EQ(0, udp.Bind());
    EXPECT_EQ(ERR_ADDRESS_IN_USE, kernel_->Startup(data_.c_str(), busy, nullptr, nullptr));
    EXPECT_FALSE(kernel_->started());
  }
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr));
  int32_t chosen = kernel_->GetDataPort();
  EXPECT_NE(data, chosen);
  EXPECT_EQ(chosen, GetContentResolver()->QueryInt(DeviceUri(), "data_port", -1, "id = 0"));
}

// A data port another program takes after the start-up found it free, before
// the listener is made: the kernel still listens for data, on a free port it
// stores and reports, rather than running without a data port.
TEST_F(KernelTest, ADataPortTakenAfterItsCheckMovesToAFreeOne) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
  std::unique_ptr<OsTcpSocket> taker;
  int32_t taken = -1;
  YaltorKernel::after_data_port_check_for_test = [&](int32_t port) {
    taken = port;
    taker.reset(new OsTcpSocket("tcp://*:" + std::to_string(port)));
    if (taker->Bind() != 0 || taker->Listen(1) != 0) taker.reset();
  };
  const err_t started = kernel_->Startup(data_.c_str(), FreePort(false), nullptr, nullptr);
  YaltorKernel::after_data_port_check_for_test = nullptr;
  ASSERT_EQ(ERR_SUCCESS, started);
  ASSERT_NE(nullptr, taker) << "the port could not be taken";
  const int32_t chosen = kernel_->GetDataPort();
  EXPECT_NE(taken, chosen);
  EXPECT_EQ(chosen, GetContentResolver()->QueryInt(DeviceUri(), "data_port", -1, "id = 0"));
  OsTcpSocket peer("tcp://127.0.0.1:" + std::to_string(chosen));
  EXPECT_EQ(0, peer.Connect());
}

TEST_F(KernelTest, TreeRootPrefixMovesOnlyRootsBelowIt) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  const char* roots[] = {"/old", "/old/a", "/old/b/c", "/older/x", "/ol", "/elsewhere/old"};
  for (const char* r : roots) {
    ContentValues v;
    v.PutStdString("uuid", OsGenUuid(), true);
    v.PutString("root", r, false);
    v.PutInt("device_id", 0);
    v.PutInt("sync_id", 99);
    v.PutInt("status", 1);
    v.PutInt64("last_find", -1);
    ASSERT_GT(GetContentResolver()->Insert(TreeUri(), v, 0), 0);
  }
  Config::SetTreeRootPrefix("/old");
  ASSERT_EQ(ERR_SUCCESS, kernel_->UpdateTreeRoot("/new"));
  std::vector<std::string> got;
  const char* const cols[] = {"root"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(TreeUri(), cols, 1, "sync_id = 99");
  while (c->MoveToNext()) got.push_back(c->GetString(0));
  EXPECT_EQ((std::vector<std::string>{"/new", "/new/a", "/new/b/c", "/older/x", "/ol",
                                      "/elsewhere/old"}),
            got);
  // Without a stored prefix nothing moves.
  Config::SetTreeRootPrefix("");
  ASSERT_EQ(ERR_SUCCESS, kernel_->UpdateTreeRoot("/x"));
  EXPECT_EQ(3, GetContentResolver()->QueryInt(TreeUri(), "count(*)", -1,
                                              "sync_id = 99 AND root LIKE '/new%%'"));
}

TEST_F(KernelTest, StartupWithANewTreeRootPrefixMovesTheRoots) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str()));
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), FreePort(false), nullptr, "/media/one"));
  ContentValues v;
  v.PutStdString("uuid", OsGenUuid(), true);
  v.PutString("root", "/media/one/docs", false);
  v.PutInt("device_id", 0);
  v.PutInt("sync_id", 99);
  v.PutInt("status", 1);
  v.PutInt64("last_find", -1);
  ASSERT_GT(GetContentResolver()->Insert(TreeUri(), v, 0), 0);
  kernel_->Shutdown();
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), -1, nullptr, "/media/two"));
  std::string root;
  ASSERT_TRUE(GetContentResolver()->QueryString(TreeUri(), "root", &root, "sync_id = 99"));
  EXPECT_EQ("/media/two/docs", root);
  EXPECT_EQ("/media/two", Config::GetTreeRootPrefix());
}

// The timers' work, driven by hand with a clock the test moves.
class KernelTimerTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    asks_before_ = DeviceInfoRoundsEnded();
    tells_before_ = PushDeviceInfoRoundsEnded();
    ASSERT_EQ(ERR_SUCCESS, Start());
    kernel_->SetClockForTest([this] { return now_; });
  }
  void TearDown() override {
    kernel_->SetClockForTest(nullptr);
    KernelTest::TearDown();
  }
  // The device information rounds that ended since the kernel started:
  // each asks the peers and tells them, and counts once both ended.
  int64_t RoundsEnded() const {
    return std::min(DeviceInfoRoundsEnded() - asks_before_,
                    PushDeviceInfoRoundsEnded() - tells_before_);
  }
  int64_t now_ = 4000000000;
  int64_t asks_before_ = 0;
  int64_t tells_before_ = 0;
};

TEST_F(KernelTimerTest, DeviceAddressCheckDropsOnlyLongSilentAddresses) {
  auto add_device = [](const char* uuid) {
    ContentValues v;
    v.PutString("uuid", uuid, false);
    v.PutString("name", "peer", false);
    v.PutInt("route_port", 1);
    v.PutInt("data_port", 2);
    v.PutInt("status", 1);
    v.PutInt("type", 2);
    v.PutInt("is_mine", 1);
    return GetContentResolver()->Insert(DeviceUri(), v, 0);
  };
  auto add_ip = [](int32_t device, const char* ip, int64_t silent_since) {
    ContentValues v;
    v.PutInt("device_id", device);
    v.PutString("ip", ip, false);
    v.PutInt("is_ipv6", 0);
    v.PutInt64("earliest_no_response_time", silent_since);
    ASSERT_GT(GetContentResolver()->Insert(DeviceIPUri(), v, 0), 0);
  };
  int32_t a = add_device("aaaaaaaa-0000-0000-0000-000000000001");
  int32_t b = add_device("aaaaaaaa-0000-0000-0000-000000000002");
  add_ip(a, "127.0.0.2", now_ - 361);  // silent too long
  add_ip(a, "127.0.0.3", -1);          // answering, however old
  add_ip(b, "127.0.0.4", now_ - 361);
  add_ip(b, "127.0.0.5", now_ - 100);  // silent, not yet long
  add_ip(b, "127.0.0.6", now_ - 100);
  GetContentResolver()->Delete(DeviceIPUri(), "ip = '127.0.0.5' OR ip = '127.0.0.6'");
  kernel_->DeviceIpCheckTick();
  EXPECT_EQ(-1, GetContentResolver()->QueryInt(DeviceIPUri(), "id", -1, "ip = '127.0.0.2'"));
  EXPECT_NE(-1, GetContentResolver()->QueryInt(DeviceIPUri(), "id", -1, "ip = '127.0.0.3'"));
  EXPECT_EQ(1, GetContentResolver()->QueryInt(DeviceUri(), "status", -1, "id = %d", a));
  EXPECT_EQ(2, GetContentResolver()->QueryInt(DeviceUri(), "status", -1, "id = %d", b));
  EXPECT_EQ(1, GetContentResolver()->QueryInt(DeviceUri(), "status", -1, "id = 0"));
}

TEST_F(KernelTimerTest, BackgroundWakeUpEndsAtOnceOnShutdown) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetBackground());
  EXPECT_TRUE(kernel_->IsTimerArmedForTest(4));
  EXPECT_FALSE(kernel_->IsTimerArmedForTest(0));
  EXPECT_TRUE(kernel_->IsTimerArmedForTest(1));
  log_.Clear();
  std::thread wake([this] { kernel_->BackgroundTick(); });
  while (!log_.Has("Start BackgroundOnTimer")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto begin = std::chrono::steady_clock::now();
  kernel_->Shutdown();
  wake.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(kernel_->IsTimerArmedForTest(4));
}

TEST_F(KernelTimerTest, ForegroundEndsAWakeUpAtOnce) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetBackground());
  log_.Clear();
  std::thread wake([this] { kernel_->BackgroundTick(); });
  while (!log_.Has("Start BackgroundOnTimer")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetForeground());
  wake.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(log_.Has("End BackgroundOnTimer"));
  EXPECT_FALSE(kernel_->background());
}

TEST_F(KernelTimerTest, ForegroundRearmsWithoutDoubling) {
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetBackground());
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetForeground());
  ASSERT_EQ(ERR_SUCCESS, kernel_->SetForeground());
  EXPECT_FALSE(kernel_->background());
  EXPECT_TRUE(kernel_->IsTimerArmedForTest(0));
  EXPECT_TRUE(kernel_->IsTimerArmedForTest(2));
  EXPECT_TRUE(kernel_->IsTimerArmedForTest(3));
  EXPECT_FALSE(kernel_->IsTimerArmedForTest(4));
}

// An idle kernel asks a stored device that is away in every round of its
// device information timer: that the device does not answer is said once,
// and said again only after it answered in between. The rounds themselves
// write nothing.
TEST_F(KernelTimerTest, AnIdleKernelSaysOnceThatAStoredDeviceIsAway) {
  auto count = [this](const std::string& text) {
    int n = 0;
    for (const std::string& line : log_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  auto wait_until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  // The rounds run at the start have ended (there was nothing to ask).
  int rounds = 1;
  ASSERT_TRUE(wait_until([&] { return RoundsEnded() >= rounds; }));
  const size_t lines_at_start = log_.Lines().size();
  // Stored as one of the account's devices, online, at an address where
  // nothing listens.
  ContentValues d;
  d.PutString("uuid", "aaaaaaaa-0000-4000-8000-000000000001", false);
  d.PutString("name", "away", false);
  d.PutInt("route_port", FreePort(true));
  d.PutInt("data_port", FreePort(true));
  d.PutInt("status", DEVICE_ONLINE);
  d.PutInt("type", 2);
  d.PutInt("is_mine", 1);
  const int32_t away = GetContentResolver()->Insert(DeviceUri(), d, 0);
  ASSERT_GT(away, 0);
  ContentValues ip;
  ip.PutInt("device_id", away);
  ip.PutString("ip", "127.0.0.2", false);
  ip.PutInt("is_ipv6", 0);
  ip.PutInt64("earliest_no_response_time", -1);
  ASSERT_GT(GetContentResolver()->Insert(DeviceIPUri(), ip, 0), 0);
  // The test's clock follows the system's, which stamps the silence: the
  // address check never takes the address for silent too long.
  now_ = time(nullptr);
  auto round = [&] {
    now_ += kDeviceInfoGuardS;
    ++rounds;
    kernel_->DeviceInfoTick();
    return wait_until([&] { return RoundsEnded() >= rounds; });
  };
  const std::string said = "Update device_ip(127.0.0.2) to NO_RESP_TIME(";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(round()) << "round " << i;
  EXPECT_NE(-1, GetContentResolver()->QueryInt(DeviceIPUri(), "earliest_no_response_time", -1,
                                               "ip = '127.0.0.2'"));
  EXPECT_EQ(1, count(said));
  // It answered in between (as a reply clears the mark) and is away again.
  ContentValues answered;
  answered.PutInt64("earliest_no_response_time", -1);
  ASSERT_EQ(1, GetContentResolver()->Update(DeviceIPUri(), answered, "ip = '127.0.0.2'"));
  ASSERT_TRUE(round());
  EXPECT_EQ(2, count(said));
  // Of the rounds, only what changed was said: no line tells that one began
  // or ended. (Requests from other tests' kernels may add lines of their
  // own.)
  const std::vector<std::string> lines = log_.Lines();
  std::vector<std::string> of_rounds;
  for (size_t i = std::min(lines_at_start, lines.size()); i < lines.size(); ++i) {
    if (lines[i].find("IssueDeviceInfo") != std::string::npos ||
        lines[i].find("IssuePushDeviceInfo") != std::string::npos) {
      of_rounds.push_back(lines[i]);
    }
  }
  EXPECT_EQ(std::vector<std::string>(), of_rounds);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
