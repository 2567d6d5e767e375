// Peer rows from arbitrary bytes, stored through the two paths that write
// what another device says into the databases: a device description
// (StoreDeviceIntoDatabase) and a find response (StoreFindResponse), into a
// real content store under a temporary folder, then read back. Whatever the
// bytes, nothing may crash, every stored path must be a safe tree path,
// every stored tree uuid of valid form, and one response may not store more
// rows than it carries.
//
// Input: one flag byte (bit 0: the description comes with proof of the
// account; bit 1: it is a shared-sync description), a 2-byte little-endian
// length of the device description, its bytes, and the find response's
// bytes (what is left).
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/wire.h"
#include "kernel/rows/device_meta.h"
#include "kernel/rows/device_rows.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/text_check.h"
#include "kernel/values/tree_path.h"

namespace {

const char kRemoteTree[] = "5f0e2a3c-0000-4000-8000-00000000f022";

struct Store {
  Store() {
    char tmpl[] = "/tmp/yt_fuzz_rows_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    yt::Config::SetDeviceUuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    yt::Config::SetHomeDir(dir);
    yt::Config::SetBackupRoot(dir + "/Backup");
    if (yt::InitContentFramework(yt::Config::GetDatabaseDir()) != yt::ERR_SUCCESS) abort();
    auto tree = std::make_shared<yt::TreeProvider>(kRemoteTree);
    if (tree->OnCreate(yt::Config::GetDatabaseDir()) != yt::ERR_SUCCESS) abort();
    yt::GetContentResolver()->AddProvider(tree);
  }
  ~Store() {
    yt::CleanUpContentFramework();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  int32_t Reset() {
    // A fresh sync each time: rows of earlier inputs may still refer to
    // the last one.
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "5f0e2a3c-0000-4000-8000-%012llx",
             static_cast<unsigned long long>(++syncs));
    yt::ContentValues v;
    v.PutString("uuid", uuid, false);
    v.PutString("name", "fuzz", false);
    v.PutInt64("last_sync", -1);
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt("device_id", 0);
    v.PutInt("permission", 3);
    v.PutInt("restore_share_perm", -1);
    return yt::GetContentResolver()->Insert(yt::SyncUri(), v, 0);
  }
  std::string dir;
  uint64_t syncs = 0;
};

void CheckTrees() {
  const char* cols[] = {"uuid"};
  std::unique_ptr<yt::ICursor2> c =
      yt::GetContentResolver()->QueryBySelection(yt::TreeUri(), cols, 1, nullptr, nullptr);
  while (c->MoveToNext()) {
    const char* uuid = c->GetString(0);
    if (uuid == nullptr || !yt::IsValidUuid(uuid)) abort();
  }
}

int CheckFiles() {
  const char* cols[] = {"path"};
  std::unique_ptr<yt::ICursor2> c = yt::GetContentResolver()->QueryBySelection(
      yt::TreeFileUri(kRemoteTree), cols, 1, nullptr, nullptr);
  int rows = 0;
  while (c->MoveToNext()) {
    const char* path = c->GetString(0);
    if (path == nullptr || !yt::IsSafeTreePath(path)) abort();
    ++rows;
  }
  return rows;
}

Store* store = nullptr;

void Close() { delete store; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (store == nullptr) {
    store = new Store();
    atexit(Close);
  }
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t device_len = data[1] | (static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  if (device_len > size) device_len = size;
  int32_t sync_id = store->Reset();
  if (sync_id <= 0) abort();

  yt::MsgDevice device;
  if (yt::ParseMsg(data, device_len, &device)) {
    yt::StoreDeviceIntoDatabase(device, "127.0.0.1", (flags & 1) != 0, false, (flags & 2) != 0);
    CheckTrees();
  }
  yt::MsgRemoteMeta meta;
  if (yt::ParseMsg(data + device_len, size - device_len, &meta)) {
    int before = CheckFiles();
    yt::StoreFindResponse(sync_id, kRemoteTree, meta);
    CheckTrees();
    if (CheckFiles() - before > meta.stats_size()) abort();
  }
  return 0;
}
