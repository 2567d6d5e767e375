// Storing pages of another device's rows, as a sync's pull does: pages of
// 10,000 rows into this device's copy of that tree, first into an empty copy
// (a first sync), then again with newer numbers over the rows already there.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/rows/device_meta.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_socket.h"

namespace {

constexpr int kPage = 10000;

const char kSha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// One page of rows numbered from first_usn, paths from first_row.
yt::MsgRemoteMeta Page(const std::string& remote, const std::string& local, int first_row,
                       int64_t first_usn) {
  yt::MsgRemoteMeta m;
  m.add_uuids(remote);
  m.add_uuids(local);
  for (int i = 0; i < kPage; ++i) {
    yt::MsgStat* s = m.add_stats();
    s->set_path("/f" + std::to_string((first_row + i) % 1000) + "/" +
                std::to_string(first_row + i) + ".dat");
    s->set_type(yt::FT_REG);
    s->set_status(yt::FS_NORMAL);
    s->set_mtime(1700000000000 + i);
    s->set_length(1024);
    s->set_usn(first_usn + i);
    s->set_sha1(kSha1);
    s->set_unix_attr(0644);
    s->add_vclock(1);
    s->add_vclock(0);
  }
  return m;
}

void BM_StoreFindPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  bench::Scratch scratch;
  yt::Config::SetHomeDir(scratch.path());
  if (yt::InitContentFramework(yt::Config::GetDatabaseDir()) != yt::ERR_SUCCESS) {
    bench::Die("content framework");
  }
  yt::ContentValues sync;
  sync.PutStdString("uuid", yt::OsGenUuid(), true);
  sync.PutString("name", "s", false);
  sync.PutInt64("last_sync", -1);
  sync.PutInt("type", 1);
  sync.PutInt("status", 1);
  sync.PutInt("device_id", 0);
  sync.PutInt("permission", 3);
  sync.PutInt("restore_share_perm", -1);
  const int32_t sync_id = yt::GetContentResolver()->Insert(yt::SyncUri(), sync, 0);
  const std::string local = yt::OsGenUuid();
  int64_t usn = 1;
  int round = 0;
  double first_s = 0;  // into the empty copy
  double again_s = 0;  // newer numbers over the rows there
  for (auto _ : state) {
    state.PauseTiming();
    const std::string remote = yt::OsGenUuid();
    for (const std::string& uuid : {local, remote}) {
      yt::ContentValues tree;
      tree.PutStdString("uuid", uuid, true);
      tree.PutStdString("root", "/r", true);
      tree.PutInt("device_id", uuid == local ? 0 : 5);
      tree.PutInt("sync_id", sync_id);
      tree.PutInt("status", 1);
      tree.PutInt64("last_find", -1);
      tree.PutInt("backup_type", 0);
      if (uuid == remote || round == 0) yt::GetContentResolver()->Insert(yt::TreeUri(), tree, 0);
    }
    auto provider = std::make_shared<yt::TreeProvider>(remote);
    if (provider->OnCreate(yt::Config::GetDatabaseDir()) != yt::ERR_SUCCESS) bench::Die("tree");
    yt::GetContentResolver()->AddProvider(provider);
    // Each page is made while the clock stands, so that a copy of a million
    // rows does not hold them all in memory at once. Each pass is a pull.
    for (int pass = 0; pass < 2; ++pass) {
      const yt::WideTreeCache wide(remote);
      for (int p = 0; p < pages; ++p) {
        const yt::MsgRemoteMeta page = Page(remote, local, p * kPage, usn);
        usn += kPage;
        state.ResumeTiming();
        const double start = bench::Now();
        if (yt::StoreFindResponse(sync_id, remote, page) != yt::ERR_SUCCESS) bench::Die("store");
        (pass == 0 ? first_s : again_s) += bench::Now() - start;
        state.PauseTiming();
      }
    }
    yt::GetContentResolver()->DelProvider(yt::TreeProviderAuthority(remote), true);
    ++round;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * pages * kPage * 2);
  const double rows = static_cast<double>(state.iterations()) * pages * kPage;
  state.counters["first_rows/s"] = rows / first_s;
  state.counters["again_rows/s"] = rows / again_s;
  yt::CleanUpContentFramework();
}
// 50,000, 500,000 and 1,000,000 rows: the larger ones run once (select them
// with --benchmark_filter=BM_StoreFindPages/100).
BENCHMARK(BM_StoreFindPages)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFindPages)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
