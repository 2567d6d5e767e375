// The download cache over real files in a temporary folder.
#include "kernel/transfer/download_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/runtime/config.h"
#include "kernel/runtime/os_file.h"

namespace yt {
namespace {

const char kUuid[] = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
const int64_t kMtime = 1700000000123;

class DownloadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_dlcache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dir_ = tmp_ + "/Cache";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    old_volume_ = Config::SetDownloadCacheVolume(100);
    cache_.reset(new DownloadCache(dir_));
    cache_->Initialize();
  }
  void TearDown() override {
    Config::SetDownloadCacheVolume(old_volume_);
    OsDeleteDirectories(tmp_, true);
  }

  // <cache>/<uuid><rel>
  std::string CachePath(const std::string& rel) { return dir_ + "/" + kUuid + rel; }

  static void Write(const std::string& path, int64_t size, int64_t mtime = kMtime) {
    ASSERT_EQ(OsCreateDirectory(OsDirName(path), false), 0);
    std::ofstream(path) << std::string(size, 'x');
    ASSERT_EQ(OsSetMtime(path, mtime), 0);
  }

  // A file of the cache that cannot be deleted: a folder with something in
  // it stands where the entry's file is (a file being in use cannot be
  // relied on here, and root may delete any file).
  static void MakeUndeletable(const std::string& path) {
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::ofstream(path + "/inner") << "x";
  }

  // Files downloaded in this order (the first is the least recently used).
  void Seed(const std::vector<int64_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string p = CachePath("/f" + std::to_string(i));
      Write(p, sizes[i]);
      cache_->AddDownloaded(p, sizes[i]);
    }
  }

  std::vector<std::string> ListedPaths() {
    std::vector<std::string> out;
    for (const DownloadCacheEntry& e : cache_->Entries()) out.push_back(e.path);
    return out;
  }

  std::string tmp_;
  std::string dir_;
  int64_t old_volume_ = 0;
  std::unique_ptr<DownloadCache> cache_;
};

// Making room before a download: least recently used files go first, files
// that cannot be deleted are passed over, and a file larger than the whole
// volume still goes into an empty cache.
TEST_F(DownloadCacheTest, MakesRoomFromTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    int undeletable;  // index into sizes, or -1
    int64_t download;
    err_t result;
    std::vector<int> kept;  // indexes of sizes still listed and on disk
  };
  const Case cases[] = {
      {"only the oldest goes", {40, 30, 20}, -1, 50, ERR_SUCCESS, {1, 2}},
      {"exactly full needs nothing", {40, 30, 20}, -1, 10, ERR_SUCCESS, {0, 1, 2}},
      {"larger than the volume empties the cache", {40, 30, 20}, -1, 150, ERR_SUCCESS, {}},
      {"larger than the volume into an empty cache", {}, -1, 150, ERR_SUCCESS, {}},
      {"undeletable file passed over", {40, 30, 20}, 0, 50, ERR_SUCCESS, {0}},
      {"only undeletable files left", {40, 30, 20}, 0, 80, ERR_DOWNLOAD_TOO_LARGE, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Seed(c.sizes);
    if (c.undeletable >= 0) MakeUndeletable(CachePath("/f" + std::to_string(c.undeletable)));
    std::string target = CachePath("/new");
    bool hit = true;
    EXPECT_EQ(cache_->PrepareDownload(target, c.download, kMtime, &hit), c.result);
    EXPECT_FALSE(hit);
    std::vector<std::string> want;
    int64_t amount = 0;
    for (int i : c.kept) {
      want.push_back(CachePath("/f" + std::to_string(i)));
      amount += c.sizes[i];
    }
    EXPECT_EQ(ListedPaths(), want);
    EXPECT_EQ(cache_->GetCacheAmount(), amount);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      bool kept = false;
      for (int k : c.kept) kept = kept || k == static_cast<int>(i);
      EXPECT_EQ(OsExists(CachePath("/f" + std::to_string(i))), kept) << i;
    }
    if (c.result != ERR_SUCCESS) continue;
    Write(target, c.download);
    cache_->AddDownloaded(target, c.download);
    EXPECT_EQ(cache_->GetCacheAmount(), amount + c.download);
    EXPECT_EQ(ListedPaths().back(), target);
  }
}

TEST_F(DownloadCacheTest, HitMovesTheEntryToTheBackWithoutTransfer) {
  Seed({40, 30, 20});
  bool hit = false;
  EXPECT_EQ(cache_->PrepareDownload(CachePath("/f0"), 40, kMtime, &hit), ERR_SUCCESS);
  EXPECT_TRUE(hit);
  EXPECT_EQ(ListedPaths(),
            (std::vector<std::string>{CachePath("/f1"), CachePath("/f2"), CachePath("/f0")}));
  EXPECT_EQ(cache_->GetCacheAmount(), 90);

  // A file already at its place but not listed is taken in as it is.
  Write(CachePath("/d/found"), 5);
  EXPECT_EQ(cache_->PrepareDownload(CachePath("/d/found"), 5, kMtime, &hit), ERR_SUCCESS);
  EXPECT_TRUE(hit);
  EXPECT_EQ(ListedPaths().back(), CachePath("/d/found"));
  EXPECT_EQ(cache_->GetCacheAmount(), 95);
}

// A stale copy is dropped before room is made, so it neither pushes out
// other files for its own sake nor stays counted twice.
TEST_F(DownloadCacheTest, StaleCopyIsDroppedBeforeMakingRoom) {
  const struct {
    const char* name;
    int64_t length;
    int64_t mtime;
  } cases[] = {{"other mtime", 60, kMtime + 1000}, {"other length", 61, kMtime}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string older = CachePath("/older");
    std::string stale = CachePath("/stale");
    Write(older, 30);
    cache_->AddDownloaded(older, 30);
    Write(stale, 60);
    cache_->AddDownloaded(stale, 60);
    bool hit = true;
    EXPECT_EQ(cache_->PrepareDownload(stale, c.length, c.mtime, &hit), ERR_SUCCESS);
    EXPECT_FALSE(hit);
    EXPECT_EQ(ListedPaths(), std::vector<std::string>{older});
    EXPECT_EQ(cache_->GetCacheAmount(), 30);
    EXPECT_TRUE(OsExists(older));
    // The new copy replaces the old one's entry.
    Write(stale, c.length, c.mtime);
    cache_->AddDownloaded(stale, c.length);
    EXPECT_EQ(ListedPaths(), (std::vector<std::string>{older, stale}));
    EXPECT_EQ(cache_->GetCacheAmount(), 30 + c.length);
  }
}

TEST_F(DownloadCacheTest, ReduceVolume) {
  Seed({40, 30, 20});
  EXPECT_TRUE(cache_->ReduceCacheVolume(60));
  EXPECT_EQ(ListedPaths(), (std::vector<std::string>{CachePath("/f1"), CachePath("/f2")}));
  EXPECT_FALSE(OsExists(CachePath("/f0")));
  EXPECT_TRUE(cache_->ReduceCacheVolume(0));
  EXPECT_TRUE(ListedPaths().empty());
  EXPECT_EQ(cache_->GetCacheAmount(), 0);
  EXPECT_FALSE(OsExists(CachePath("/f2")));
  // Everything went, so the sync's emptied folder went too.
  EXPECT_FALSE(OsExists(dir_ + "/" + kUuid));
  EXPECT_TRUE(OsDirExists(dir_));

  Seed({40, 30, 20});
  MakeUndeletable(CachePath("/f1"));
  EXPECT_FALSE(cache_->ReduceCacheVolume(0));
  EXPECT_EQ(ListedPaths(), std::vector<std::string>{CachePath("/f1")});
  EXPECT_EQ(cache_->GetCacheAmount(), 30);
}

TEST_F(DownloadCacheTest, DeleteRemovesEmptiedFoldersUpToTheCacheFolderOnly) {
  std::string deep = CachePath("/a/b/c/f.txt");
  std::string neighbour = CachePath("/a/keep.txt");
  Write(deep, 3);
  Write(neighbour, 3);
  // A sibling whose name begins with the cache folder's name.
  std::string sibling = tmp_ + "/Cache2/" + kUuid + "/x";
  Write(sibling, 3);

  EXPECT_EQ(cache_->DeleteFile(deep), ERR_SUCCESS);
  EXPECT_FALSE(OsExists(CachePath("/a/b")));
  EXPECT_TRUE(OsFileExists(neighbour));
  EXPECT_EQ(cache_->DeleteFile(neighbour), ERR_SUCCESS);
  EXPECT_FALSE(OsExists(dir_ + "/" + kUuid));
  EXPECT_TRUE(OsDirExists(dir_));
  // Deleting what is already gone is no failure.
  EXPECT_EQ(cache_->DeleteFile(neighbour), ERR_SUCCESS);

  // Nothing outside the cache folder is ever deleted.
  const std::string outside[] = {sibling, dir_, dir_ + "/", dir_ + "/../Cache2/" + kUuid + "/x",
                                 tmp_ + "/Cache"};
  for (const std::string& p : outside) {
    SCOPED_TRACE(p);
    EXPECT_EQ(cache_->DeleteFile(p), ERR_GENERAL);
  }
  EXPECT_TRUE(OsFileExists(sibling));
  EXPECT_TRUE(OsDirExists(dir_));
}

// Links inside the cache are never followed: not by the rebuild, not by the
// check, not by eviction.
TEST_F(DownloadCacheTest, LinksInsideTheCacheAreNotFollowed) {
  std::string outside = tmp_ + "/outside";
  Write(outside + "/secret", 10);
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/" + kUuid).c_str()), 0);
  std::string through = CachePath("/secret");

  cache_->Initialize();
  EXPECT_TRUE(ListedPaths().empty());
  EXPECT_FALSE(cache_->IsCached(through, kMtime, 10));
  EXPECT_EQ(cache_->DeleteFile(through), ERR_OS_IO);
  cache_->AddDownloaded(through, 10);
  EXPECT_FALSE(cache_->ReduceCacheVolume(0));
  EXPECT_TRUE(OsFileExists(outside + "/secret"));
}

TEST_F(DownloadCacheTest, RestartRebuildsFromTheFolder) {
  Write(CachePath("/a.txt"), 7);
  Write(CachePath("/sub/b.txt"), 11);
  Write(dir_ + "/" + std::string("1a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d") + "/c", 13);

  DownloadCache again(dir_);
  EXPECT_TRUE(again.Initialize());
  EXPECT_EQ(again.GetCacheAmount(), 31);
  EXPECT_EQ(again.Entries().size(), 3u);
  bool hit = false;
  EXPECT_EQ(again.PrepareDownload(CachePath("/sub/b.txt"), 11, kMtime, &hit), ERR_SUCCESS);
  EXPECT_TRUE(hit);
  EXPECT_EQ(again.Entries().back().path, CachePath("/sub/b.txt"));
  EXPECT_EQ(again.GetCacheAmount(), 31);

  DownloadCache missing(tmp_ + "/none/Cache");
  EXPECT_TRUE(missing.Initialize());
  EXPECT_EQ(missing.GetCacheAmount(), 0);
  EXPECT_TRUE(missing.Entries().empty());
}

TEST_F(DownloadCacheTest, CleanUpCacheDeletesEverything) {
  Seed({40, 30});
  Write(CachePath("/unlisted/x"), 5);
  EXPECT_EQ(cache_->CleanUpCache(), ERR_SUCCESS);
  EXPECT_FALSE(OsExists(dir_));
  EXPECT_EQ(cache_->GetCacheAmount(), 0);
  EXPECT_TRUE(cache_->Entries().empty());
  // Files stay on disk when only the memory is emptied.
  Seed({40});
  cache_->CleanUp();
  EXPECT_EQ(cache_->GetCacheAmount(), 0);
  EXPECT_TRUE(OsFileExists(CachePath("/f0")));
}

TEST_F(DownloadCacheTest, IsCachedLooksAtTheDiskOnly) {
  std::string p = CachePath("/d/file");
  Write(p, 9);
  const struct {
    std::string path;
    int64_t mtime;
    int64_t length;
    bool cached;
  } cases[] = {
      {p, kMtime, 9, true},
      {p, kMtime + 1, 9, false},
      {p, kMtime, 8, false},
      {CachePath("/d/other"), kMtime, 9, false},
      {CachePath("/d"), 0, 0, false},
      {tmp_ + "/Cache2/" + kUuid + "/d/file", kMtime, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cache_->IsCached(c.path, c.mtime, c.length), c.cached);
  }
  EXPECT_TRUE(cache_->Entries().empty());
}

TEST(GenDownloadCachePathTest, OnlyWellFormedUuidsAndPaths) {
  const struct {
    const char* uuid;
    std::string path;
    const char* want;  // nullptr: refused
  } cases[] = {
      {kUuid, "/docs/a.txt", "/d/Cache/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d/docs/a.txt"},
      {"../..", "/a", nullptr},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", "/a", nullptr},
      {"0a1b2c3d/4e5f-6a7b-8c9d-0e1f2a3b4c5d", "/a", nullptr},
      {kUuid, "/../../etc/passwd", nullptr},
      {kUuid, "a.txt", nullptr},
      {kUuid, "/", nullptr},
      {kUuid, "/a//b", nullptr},
      {kUuid, std::string("/a\0b", 4), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.path);
    std::string out = "untouched";
    EXPECT_EQ(GenDownloadCachePath("/d/Cache", c.uuid, c.path, &out), c.want != nullptr);
    EXPECT_EQ(out, c.want != nullptr ? c.want : "untouched");
  }
}

}  // namespace
}  // namespace yt
