/*
 * Checks that device records come from the configuration for id 0 and from store rows for other
 * ids, and that a record converts to the wire message and to the desktop record. Rows go in
 * through the DeviceTest helper and come back through the Device getters, while the conversion
 * test fills a record by hand. Configuration is set through static calls, so a test sets the
 * values it depends on before it calls the code.
 */
#include "kernel/values/device.h"

#include <gtest/gtest.h>

#include "kernel/runtime/config.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

using sync_test::StoreTest;

// Store fixture with a helper that inserts one device row; name, ports and version are fixed, so a
// test states just the columns it varies.
class DeviceTest : public StoreTest {
 protected:
  void AddDeviceRow(int32_t id, const char* uuid, int32_t status, int32_t type, bool mine,
                    const char* backup_dst_root) {
    ContentValues v;
    v.PutInt("id", id);
    v.PutString("uuid", uuid, false);
    v.PutString("name", "laptop", false);
    v.PutInt("route_port", 9527);
    v.PutInt("data_port", 9525);
    v.PutInt("status", status);
    v.PutInt("type", type);
    v.PutInt("is_mine", mine ? 1 : 0);
    v.PutInt("version", 14);
    // Left out when null, so the column stays NULL and must read back as an empty backup_root.
    if (backup_dst_root != nullptr) v.PutString("backup_dst_root", backup_dst_root, false);
    // A failed ASSERT returns from this helper alone; the calling test goes on and its lookups
    // then fail too.
    ASSERT_GE(GetContentResolver()->Insert(DeviceUri(), v, 0), 0);
  }
};

TEST(LocalDeviceTest, IdZeroComesFromTheConfiguration) {
  // No content store at all: id 0 must not need one.
  Config::SetDeviceUuid("11111111-2222-4333-8444-555555555555");
  Config::SetDeviceName("this-box");
  Config::SetRoutePort(19527);
  Config::SetDataPort(19525);
  // The online-only getter must also give this device: id 0 has no row whose status could be
  // checked.
  for (auto get : {&Device::GetById, &Device::GetOnlineById}) {
    std::unique_ptr<Device> d = get(0);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->id);
    EXPECT_EQ("11111111-2222-4333-8444-555555555555", d->uuid);
    EXPECT_EQ("this-box", d->name);
    EXPECT_EQ(19527, d->route_port);
    EXPECT_EQ(19525, d->data_port);
    EXPECT_EQ(2, d->type);
    EXPECT_TRUE(d->is_mine);
    EXPECT_TRUE(d->is_online);
    EXPECT_EQ(14, d->version);
    EXPECT_TRUE(d->backup_root.empty());
  }
  // Another id without a store reads as missing.
  EXPECT_EQ(nullptr, Device::GetById(3));
}

TEST_F(DeviceTest, RowsOnlineAndOffline) {
  AddDeviceRow(3, "33333333-2222-4333-8444-555555555555", 1, 3, true, "/backups");
  AddDeviceRow(4, "44444444-2222-4333-8444-555555555555", 2, 4, false, nullptr);

  std::unique_ptr<Device> online = Device::GetOnlineById(3);
  ASSERT_NE(nullptr, online);
  EXPECT_EQ("33333333-2222-4333-8444-555555555555", online->uuid);
  EXPECT_EQ(3, online->type);
  EXPECT_TRUE(online->is_mine);
  EXPECT_TRUE(online->is_online);
  EXPECT_EQ("/backups", online->backup_root);

  std::unique_ptr<Device> offline = Device::GetById(4);
  ASSERT_NE(nullptr, offline);
  EXPECT_FALSE(offline->is_online);
  EXPECT_FALSE(offline->is_mine);
  EXPECT_TRUE(offline->backup_root.empty());  // NULL backup_dst_root
  // The row exists, as GetById just showed; its status 2 is what keeps it out of the online
  // lookup.
  EXPECT_EQ(nullptr, Device::GetOnlineById(4));
  EXPECT_EQ(nullptr, Device::GetById(5));

  EXPECT_TRUE(IsMyDevice(3));
  EXPECT_FALSE(IsMyDevice(4));
  EXPECT_FALSE(IsMyDevice(5));

  DeviceInfo info;
  offline->ToDeviceInfo(&info);
  EXPECT_EQ(4, info.id);
  // Stored type 4 comes out as kind 1: the two numberings differ, so the value has to be
  // translated and not copied.
  EXPECT_EQ(DEVICE_KIND_ANDROID, info.type);
  EXPECT_FALSE(info.is_online);
}

TEST(DeviceConversionTest, WireAndDesktopForms) {
  Device d;
  d.id = 7;
  d.uuid = "77777777-2222-4333-8444-555555555555";
  d.name = "mac";
  d.route_port = 1;
  d.data_port = 2;
  d.type = 1;  // Mac
  d.is_mine = true;
  d.is_online = true;
  d.backup_root = "/b";
  d.version = 14;

  MsgDevice m;
  d.ToMsgDevice(&m);
  EXPECT_EQ(DT_MAC, m.type());
  EXPECT_FALSE(m.has_backup_root());
  EXPECT_FALSE(d.DiffersFrom(m));
  // Only the uuid differs, or the optional fields are absent: no difference.
  m.set_uuid("88888888-2222-4333-8444-555555555555");
  m.clear_version();
  EXPECT_FALSE(d.DiffersFrom(m));

  struct Change {
    const char* what;
    void (*apply)(MsgDevice*);
  } changes[] = {
      {"name", [](MsgDevice* x) { x->set_name("pc"); }},
      {"type", [](MsgDevice* x) { x->set_type(DT_LINUX); }},
      {"version", [](MsgDevice* x) { x->set_version(15); }},
      {"data port", [](MsgDevice* x) { x->set_data_port(3); }},
      {"route port", [](MsgDevice* x) { x->set_route_port(3); }},
      {"backup root", [](MsgDevice* x) { x->set_backup_root("/c"); }},
  };
  // Each round starts from a fresh message equal to d, so the one changed field alone must make
  // the difference.
  for (const Change& c : changes) {
    MsgDevice x;
    d.ToMsgDevice(&x);
    c.apply(&x);
    EXPECT_TRUE(d.DiffersFrom(x)) << c.what;
  }

  DeviceInfo info;
  // Set beforehand to prove that the conversion resets both flags and a reused record keeps no
  // stale ones.
  info.is_backup = true;
  info.is_shared = true;
  d.ToDeviceInfo(&info);
  EXPECT_EQ(DEVICE_KIND_LINUX_OR_MAC, info.type);
  EXPECT_FALSE(info.is_backup);
  EXPECT_FALSE(info.is_shared);
  EXPECT_EQ("/b", info.backup_root);
}

TEST(BackupRootTest, NeedsAConfiguredRoot) {
  Config::SetBackupRoot("");
  std::string out = "untouched";
  EXPECT_EQ(ERR_READ_CONFIG, GenDeviceRootForBackup("laptop", &out));
  EXPECT_EQ("untouched", out);
  Config::SetBackupRoot("/srv/backup");
  EXPECT_EQ(ERR_SUCCESS, GenDeviceRootForBackup("laptop", &out));
  EXPECT_EQ("/srv/backup/laptop", out);
  // A peer's device name never leads out of the backup root.
  for (const char* name : {"..", ".", "", "a/b", "../etc"}) {
    std::string bad = "untouched";
    EXPECT_EQ(ERR_INVALID_PATH, GenDeviceRootForBackup(name, &bad)) << name;
    EXPECT_EQ("untouched", bad);
  }
}

}  // namespace
}  // namespace yt
