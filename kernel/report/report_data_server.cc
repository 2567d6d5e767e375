/*
 * Builds the statistics report as one JSON object and hands it to the sender. The start call and
 * the timer both end in Report, which works out the address, asks the data source for the text and
 * passes both to sender_. The default source takes the lists from the query cache and then counts
 * the files of each local tree through the content resolver. The database work therefore happens
 * on the caller's thread, and just the POST runs on the sender's.
 */
#include "kernel/report/report_data_server.h"

#include <cinttypes>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/values.h"
#include "kernel/rows/query_cache.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/http_client.h"
#include "kernel/runtime/log.h"

namespace yt {

const char kReportVersionText[] = "1.8.1";

namespace {

// Count and total size of the regular files of a tree that are not removed;
// false when the tree's database does not answer.
bool TreeFileStats(const std::string& tree_uuid, int32_t* count, int64_t* size) {
  const char* const cols[] = {"COUNT(*)", "SUM(length)"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->Query(
      TreeFileUri(tree_uuid), cols, 2, "%s = %d and %s = %d", "status", 1, "type", 1);
  // An aggregate without GROUP BY yields one row even for a tree with no files, so a missing row
  // means that the query failed, not that the tree is empty.
  if (!c->MoveToNext()) return false;
  *count = c->GetInt(0);
  *size = c->GetInt64(1);
  return true;
}

// For a sync not shared with this device sync_perm plays no part: creator id 0 gives 5, another
// creator 1. A recipient's type comes from the permission alone, and a value outside 1 to 4 gives
// -1.
int32_t SyncType(const SyncInfo& sync) {
  if (!sync.is_share_recipient) return sync.creator.id == 0 ? 5 : 1;
  switch (sync.sync_perm) {
    case 1: return 3;  // read-only
    case 2: return 4;  // write-only
    case 3: return 2;  // read-write
    case 4: return 6;  // no longer usable
    default: return -1;
  }
}

int32_t EventNumber(const std::string& event) {
  if (event == "start") return 1;
  if (event == "period") return 2;
  if (event == "stop") return 3;
  return -1;
}

std::string Quoted(const std::string& name, const std::string& value) {
  return "\"" + name + "\":\"" + JsonEscape(value) + "\"";
}

std::string Quoted(const std::string& name, int64_t value) {
  return "\"" + name + "\":\"" + std::to_string(value) + "\"";
}

std::string SyncObject(const SyncInfo& sync) {
  std::string trees;
  for (const TreeInfo& tree : sync.trees) {
    int32_t count = 0;
    int64_t size = 0;
    // A remote tree is skipped before any query is made for it. The sync itself is still reported,
    // with an empty list if no tree remains.
    if (!tree.is_local || !TreeFileStats(tree.uuid, &count, &size)) continue;
    if (!trees.empty()) trees += ",";
    trees += "{" + Quoted("tree_uuid", tree.uuid) + "," + Quoted("file_count", count) + "," +
             Quoted("total_size", size) + "}";
  }
  return "{" + Quoted("sync_uuid", sync.uuid) + "," + Quoted("sync_type", SyncType(sync)) +
         ",\"trees\":[" + trees + "]}";
}

// Empty when the backup's source is not a tree of this device.
std::string BackupObject(const BackupInfo& backup) {
  const TreeInfo& src = backup.src_tree;
  int32_t count = 0;
  int64_t size = 0;
  if (!src.is_local || !TreeFileStats(src.uuid, &count, &size)) return std::string();
  IContentResolver* resolver = GetContentResolver();
  std::string targets;
  for (const TreeInfo& target : backup.target_trees) {
    std::string device_uuid;
    if (!resolver->QueryString(DeviceUri(), "uuid", &device_uuid, "%s = %d", "id",
                               target.device.id)) {
      device_uuid.clear();
    }
    // The default -1 marks a pair without a mode row, and the report shifts modes by one: no row
    // becomes 0, a stored 2 becomes 3.
    int32_t mode = resolver->QueryInt(SyncModeUri(), "sync_mode", -1, "%s = %d and %s = %d",
                                      "local_tree_id", src.tree_id, "remote_tree_id",
                                      target.tree_id);
    if (!targets.empty()) targets += ",";
    targets += "{" + Quoted("device_uuid", device_uuid) + "," + Quoted("tree_uuid", target.uuid) +
               "," + Quoted("backup_mode", mode + 1) + "}";
  }
  // Two lookups lead from the source tree to its sync's uuid. If the second finds nothing, the
  // backup is still reported, with an empty sync_uuid.
  int32_t sync_id = resolver->QueryInt(TreeUri(), "sync_id", -1, "%s = %d", "id", src.tree_id);
  std::string sync_uuid;
  if (!resolver->QueryString(SyncUri(), "uuid", &sync_uuid, "%s = %d", "id", sync_id)) {
    sync_uuid.clear();
  }
  std::string source = "{" + Quoted("tree_uuid", src.uuid) + "," + Quoted("file_count", count) +
                       "," + Quoted("total_size", size) + ",\"dest_trees\":[" + targets + "]}";
  return "{" + Quoted("sync_uuid", sync_uuid) + ",\"src_tree\":[" + source + "]}";
}

}  // namespace

std::string BuildStatisticJson(const std::string& device_uuid, const std::string& event,
                               const std::vector<SyncInfo>& syncs,
                               const std::vector<BackupInfo>& backups) {
  std::string sync_objects;
  for (const SyncInfo& sync : syncs) {
    if (!sync_objects.empty()) sync_objects += ",";
    sync_objects += SyncObject(sync);
  }
  std::string backup_objects;
  for (const BackupInfo& backup : backups) {
    std::string object = BackupObject(backup);
    // The skip comes before the comma, so a dropped backup leaves no stray separator.
    if (object.empty()) continue;
    if (!backup_objects.empty()) backup_objects += ",";
    backup_objects += object;
  }
  // The device type is the family's code of this platform.
  return "{" + Quoted("device_uuid", device_uuid) + "," +
         Quoted("device_type", PlatformToMsgDeviceType(GetPlatform())) + "," +
         Quoted("version", kReportVersionText) + "," +
         Quoted("version_number", Config::GetVersion()) + "," +
         Quoted("event", EventNumber(event)) + ",\"syncs\":[" + sync_objects +
         "],\"backups\":[" + backup_objects + "]}";
}

int32_t StatisticDataSource::GetStatisticData(const std::string& event, std::string* json) {
  std::vector<SyncInfo> syncs;
  std::vector<BackupInfo> backups;
  // Both lists are fetched before *json is written, so a failure leaves the caller's string as it
  // was.
  if (QueryCache::GetInstance()->QuerySyncInfo(&syncs) != ERR_SUCCESS) {
    YT_LOGE("QuerySyncInfo fail.");
    YT_LOGE("GetStatisticDataWithJson fail.");
    return 1;
  }
  if (QueryCache::GetInstance()->QueryBackupInfo(&backups) != ERR_SUCCESS) {
    YT_LOGE("QueryBackupInfo fail.");
    YT_LOGE("GetStatisticDataWithJson fail.");
    return 1;
  }
  *json = BuildStatisticJson(Config::GetDeviceUuid(), event, syncs, backups);
  return 0;
}

ReportDataServer::~ReportDataServer() { sender_.Stop(); }

int ReportDataServer::Startup(ILibEventBase* base) {
  if (Config::GetStatisticHost().empty()) {
    YT_LOGI("statistics report disabled");
    return 0;
  }
  timer_.reset(new TimerEvent(this, true));
  if (timer_->Add(base, kReportIntervalMs) != 0) YT_LOGE("Add report timer fail");
  if (source_ == nullptr) source_ = std::make_shared<StatisticDataSource>();
  // The delayed call holds a bare this, so the server must still exist when it runs. source_ is
  // set above because Report returns silently without one.
  base->DispatchAsync([this]() { Report("start"); }, start_delay_ms_);
  return 0;
}

int ReportDataServer::Shutdown(ILibEventBase* base) {
  // With the timer gone first, no periodic run can begin a new post once the sender has been
  // stopped.
  timer_.reset();
  sender_.Stop();
  return 0;
}

void ReportDataServer::OnTimer(TimerEvent* timer) { Report("period"); }

void ReportDataServer::Report(const std::string& event) {
  // The host is read again for each report, so clearing the setting silences a timer that is
  // already armed, before any query is made.
  std::string url = ReportUrl(Config::GetStatisticHost(), "/stat/" + Config::GetDeviceUuid());
  if (url.empty() || source_ == nullptr) return;
  std::string json;
  if (source_->GetStatisticData(event, &json) != 0) {
    YT_LOGE("GetStatisticData failed.");
    return;
  }
  // The callback runs on the sender's thread and captures nothing, so it touches no member of this
  // object. A failed report is logged and not repeated; the next run builds a new one.
  bool posted = sender_.Post(url, json, [](int result, long status, const std::string&) {
    if (result == kHttpOk && status == 200) {
      YT_LOGI("Report data sent.");
    } else if (result == kHttpOk) {
      YT_LOGE("Report data, http %ld error.", status);
    } else {
      YT_LOGE("Got an error on the connection: %s", result == kHttpNotAllowed
                                                       ? "address not allowed"
                                                       : "no reply");
    }
  });
  // Counts posts whose thread started, whatever the server answers later.
  if (posted) ++reports_sent_;
}

ReportDataServer* GetReportDataServer() {
  static ReportDataServer* server = new ReportDataServer();
  return server;
}

}  // namespace yt
