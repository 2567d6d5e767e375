/*
 * Checks how device descriptions from peers turn into database rows, and when they must not. Tests
 * build messages with Peer, AddMsgSync and AddMsgTree, pass them to StoreDeviceIntoDatabase, and
 * compare its return value and the rows read back through One and Rows. Exec changes rows behind
 * the code's back to set up a state, such as a device gone offline. The hooks_ lists record which
 * devices were reported online or erased. The waiting list is shared state that the tests
 * depending on it clear at both ends.
 */
#include "kernel/rows/device_rows.h"

#include "kernel/rows/device_keys.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/rows/sync_rows.h"
#include "kernel/rows/waiting_devices.h"
#include "kernel/runtime/log.h"

namespace yt {
namespace rows_test {
namespace {

// Counts change notifications, so a test can tell a skipped write from one that stored the same
// values again; the rows alone would look alike. The resolver is given its address, so it must be
// unregistered before it goes out of scope.
class CountingObserver : public ContentObserver {
 public:
  void OnHandleChange(void*) override { ++changes; }
  int changes = 0;
};

class DeviceRowsTest : public RowsTest {};

// Follows one device through four states: new, stored again unchanged, renamed while online, and
// back from offline. Only the first and the last may add to hooks_.online, and only the last two
// may notify the observer.
TEST_F(DeviceRowsTest, UpsertWritesOnlyWhenOfflineOrChanged) {
  std::string uuid = OsGenUuid();
  MsgDevice d = Peer(uuid);
  d.set_version(7);
  int32_t id = StoreDeviceIntoDatabase(d, "10.0.0.2", true, false, false);
  ASSERT_GT(id, 0);
  // The 7 comes from set_version, and the two 1s are online status and is_mine; the other values
  // are the ones Peer fills in.
  EXPECT_EQ("peer|2|9527|9525|1|1|7",
            One("SELECT name, type, route_port, data_port, status, is_mine, version FROM Device "
                "WHERE id = " + std::to_string(id)));
  EXPECT_EQ("10.0.0.2|-1", One("SELECT ip, earliest_no_response_time FROM DeviceIP"));

  EXPECT_EQ(std::vector<int32_t>{id}, hooks_.online);  // a new device is synced with

  CountingObserver obs;
  GetContentResolver()->RegisterContentObserver(DeviceUri(), false, &obs);
  // The null address leaves DeviceIP out of it, so the Device row is the only thing this call
  // could write.
  EXPECT_EQ(id, StoreDeviceIntoDatabase(d, nullptr, true, false, false));
  EXPECT_EQ(0, obs.changes);  // online and identical: no update
  d.set_name("renamed");
  EXPECT_EQ(id, StoreDeviceIntoDatabase(d, nullptr, true, false, false));
  EXPECT_EQ(1u, hooks_.online.size());  // it was online already

  Exec("UPDATE Device SET status = 2 WHERE id = " + std::to_string(id));
  EXPECT_EQ(id, StoreDeviceIntoDatabase(d, nullptr, true, false, false));
  // The total is one change for the rename and one for the return to online; the raw UPDATE
  // through Exec adds none.
  EXPECT_EQ(2, obs.changes);
  EXPECT_EQ("1", One("SELECT status FROM Device WHERE id = " + std::to_string(id)));
  // Back online after being offline: its pairs are synced at once.
  EXPECT_EQ((std::vector<int32_t>{id, id}), hooks_.online);
  GetContentResolver()->UnregisterContentObserver(DeviceUri(), &obs);
}

// An idle pair describes itself to the other in every round: the same
// description stored again writes nothing to the log, neither of the device
// nor of its sync; a change is said again.
TEST_F(DeviceRowsTest, ADescriptionStoredAgainUnchangedIsNotLoggedAgain) {
  // Keeps a copy of each logged text, built from pointer and length, so the lines can be searched
  // after the logging call has returned.
  struct Sink : ILogger {
    void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
      lines.emplace_back(text, len);
    }
    int Naming(const std::string& what) const {
      int n = 0;
      for (const std::string& line : lines) n += line.find(what) != std::string::npos;
      // The comparison adds 0 or 1 per line, so a line that names the uuid twice still counts
      // once.
      return n;
    }
    std::vector<std::string> lines;
  } sink;
  const std::string uuid = OsGenUuid();
  const std::string sync_uuid = OsGenUuid();
  MsgDevice d = Peer(uuid);
  // A sync the peer made.
  *AddMsgSync(&d, sync_uuid, ST_NORMAL)->mutable_creator() = Peer(uuid);
  SetLogger(&sink);
  const int32_t id = StoreDeviceIntoDatabase(d, "10.0.0.2", true, false, false);
  EXPECT_GT(id, 0);
  EXPECT_LE(1, sink.Naming(uuid));
  // Drops what the first store logged, so the zero counts below cover the three repeated rounds
  // alone.
  sink.lines.clear();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(id, StoreDeviceIntoDatabase(d, "10.0.0.2", true, false, false));
  }
  EXPECT_EQ(0, sink.Naming(uuid));
  EXPECT_EQ(0, sink.Naming(sync_uuid));
  d.set_name("renamed");
  // Device and sync are renamed in the same description, so each uuid must turn up in exactly one
  // line: a change to one is not hidden by, or logged twice because of, the other.
  d.mutable_syncs(0)->set_name("renamed things");
  EXPECT_EQ(id, StoreDeviceIntoDatabase(d, "10.0.0.2", true, false, false));
  // Detached before the checks because the sink lives on this stack frame and must not be called
  // once the test returns.
  SetLogger(nullptr);
  EXPECT_EQ(1, sink.Naming(uuid));
  EXPECT_EQ(1, sink.Naming(sync_uuid));
}

// With confirming on, the account key makes no device the account's: an
// unknown device and one of another account wait, writing nothing; a device
// that was the account's before stays it and takes its description; the
// user's yes makes the waiting one the account's at the address it waited
// at.
TEST_F(DeviceRowsTest, ANewDeviceOfTheAccountWaitsForTheUser) {
  // Entries left by another test would upset the count of two waiting devices expected further
  // down.
  ClearWaitingDevices();
  const std::string known = OsGenUuid();
  const std::string foreign = OsGenUuid();
  const std::string fresh = OsGenUuid();
  const int32_t known_id = StoreDeviceIntoDatabase(Peer(known), "10.0.0.2", true, false, false);
  ASSERT_GT(known_id, 0);
  const int32_t foreign_id =
      StoreDeviceIntoDatabase(Peer(foreign), "10.0.0.3", false, false, false);
  ASSERT_GT(foreign_id, 0);

  // Switched on only after the first two devices are stored. Had it been on earlier, the known
  // device would have waited as well and known_id would be -2 instead of a row id.
  Config::SetConfirmNewDevices(true);
  MsgDevice with_sync = Peer(fresh, "newcomer");
  // The sync is there to show that the whole description is held back, not just the device row.
  AddMsgSync(&with_sync, OsGenUuid(), ST_NORMAL);
  EXPECT_EQ(kDeviceWaitsForUser, StoreDeviceIntoDatabase(with_sync, "10.0.0.4", true, false, false));
  EXPECT_EQ("<none>", One("SELECT id FROM Device WHERE uuid = '" + fresh + "'"));
  EXPECT_EQ("<none>", One("SELECT * FROM Sync"));
  EXPECT_EQ("<none>", One("SELECT ip FROM DeviceIP WHERE ip = '10.0.0.4'"));
  EXPECT_EQ(kDeviceWaitsForUser,
            StoreDeviceIntoDatabase(Peer(foreign), "10.0.0.3", true, false, false));
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE id = " + std::to_string(foreign_id)));
  MsgDevice renamed = Peer(known, "renamed");
  EXPECT_EQ(known_id, StoreDeviceIntoDatabase(renamed, "10.0.0.2", true, false, false));
  EXPECT_EQ("renamed|1", One("SELECT name, is_mine FROM Device WHERE id = " +
                             std::to_string(known_id)));
  // Without the key nothing waits: the foreign path is unchanged.
  EXPECT_EQ(foreign_id, StoreDeviceIntoDatabase(Peer(foreign), nullptr, false, false, false));

  std::vector<WaitingDevice> waiting = ListWaitingDevices();
  // The two are the unknown device and the foreign one described under the account key; the known
  // device never joins them. The unknown one asked first and is at index 0.
  ASSERT_EQ(2u, waiting.size());
  EXPECT_EQ(fresh, waiting[0].uuid);
  EXPECT_EQ("newcomer", waiting[0].name);
  EXPECT_EQ("10.0.0.4", waiting[0].address);

  std::string at;
  int32_t port = 0;
  bool ipv6 = true;
  // No key was proved for this device, hence the empty fingerprint. The outputs start at values
  // the call must overwrite: port 0 becomes 9527 and ipv6 true becomes false.
  const int32_t id = AcceptWaitingDeviceIntoDatabase(fresh, "10.0.0.4", "", &at, &port, &ipv6);
  ASSERT_GT(id, 0);
  EXPECT_EQ("10.0.0.4", at);
  EXPECT_EQ(9527, port);
  EXPECT_FALSE(ipv6);
  EXPECT_EQ("newcomer|1", One("SELECT name, is_mine FROM Device WHERE id = " + std::to_string(id)));
  EXPECT_EQ(std::to_string(id), One("SELECT device_id FROM DeviceIP WHERE ip = '10.0.0.4'"));
  // The first yes used up the waiting entry, so a second one finds nothing to accept, even with an
  // empty address that matches any. The null outputs are allowed.
  EXPECT_EQ(-1, AcceptWaitingDeviceIntoDatabase(fresh, "", "", nullptr, nullptr, nullptr));
  // Accepted, its description under the key now applies.
  EXPECT_EQ(id, StoreDeviceIntoDatabase(with_sync, "10.0.0.4", true, false, false));
  EXPECT_NE("<none>", One("SELECT id FROM Sync"));
  ClearWaitingDevices();
}

// Even with is_mine set, a peer cannot rewrite this device's own row. The full Device table is
// compared before and after, so a change in any column would show.
TEST_F(DeviceRowsTest, OwnDescriptionIsRefusedAndChangesNothing) {
  MsgDevice d = Peer(Config::GetDeviceUuid(), "impostor");
  AddMsgSync(&d, OsGenUuid(), ST_NORMAL);
  std::vector<std::string> before = Rows("SELECT * FROM Device ORDER BY id");
  EXPECT_EQ(0, StoreDeviceIntoDatabase(d, "10.0.0.9", true, false, false));
  EXPECT_EQ(before, Rows("SELECT * FROM Device ORDER BY id"));
  EXPECT_EQ("<none>", One("SELECT * FROM DeviceIP"));
  EXPECT_EQ("<none>", One("SELECT * FROM Sync"));
}

TEST_F(DeviceRowsTest, OwnDeviceChangesOnlyWithProof) {
  std::string uuid = OsGenUuid();
  int32_t id = StoreDeviceIntoDatabase(Peer(uuid, "laptop"), nullptr, true, false, false);
  ASSERT_GT(id, 0);

  // Without proof: no row, address, sync or tree is written.
  MsgDevice forged = Peer(uuid, "renamed");
  MsgSync* s = AddMsgSync(&forged, OsGenUuid(), ST_NORMAL);
  AddMsgTree(s, OsGenUuid(), "/x");
  // Put offline so that the unproved description has a status to change as well: if it were
  // applied, even partly, the 2 expected below would turn into 1.
  Exec("UPDATE Device SET status = 2 WHERE id = " + std::to_string(id));
  // The caller still gets the row id, not an error, so the return value alone does not tell
  // whether the description was applied.
  EXPECT_EQ(id, StoreDeviceIntoDatabase(forged, "10.1.1.1", false, false, false));
  EXPECT_EQ("laptop|1|2", One("SELECT name, is_mine, status FROM Device WHERE uuid = '" + uuid + "'"));
  EXPECT_EQ("<none>", One("SELECT * FROM DeviceIP"));
  EXPECT_EQ("<none>", One("SELECT * FROM Sync"));

  // With proof the same description applies.
  EXPECT_EQ(id, StoreDeviceIntoDatabase(forged, "10.1.1.1", true, false, false));
  EXPECT_EQ("renamed|1|1", One("SELECT name, is_mine, status FROM Device WHERE uuid = '" + uuid + "'"));
  EXPECT_EQ("1", One("SELECT COUNT(*) FROM Sync"));
  EXPECT_EQ("1", One("SELECT COUNT(*) FROM Tree WHERE status = 1"));
}

// Membership only goes up through descriptions: 0 after an unproved one, 1 after a proved one, and
// still 1 after another unproved one. The middle step needs confirmation of new devices to be off;
// otherwise it would return kDeviceWaitsForUser and leave the 0.
TEST_F(DeviceRowsTest, ForeignDeviceIsPromotedButNeverDemoted) {
  std::string uuid = OsGenUuid();
  int32_t id = StoreDeviceIntoDatabase(Peer(uuid), nullptr, false, false, false);
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE id = " + std::to_string(id)));
  EXPECT_EQ(id, StoreDeviceIntoDatabase(Peer(uuid), nullptr, true, false, false));
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE id = " + std::to_string(id)));
  EXPECT_EQ(id, StoreDeviceIntoDatabase(Peer(uuid), nullptr, false, false, false));
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE id = " + std::to_string(id)));
}

TEST_F(DeviceRowsTest, HostileTextsAreStoredVerbatimAndBadUuidsRefused) {
  // The texts hold quotes and a statement end that would break SQL pasted together from strings,
  // conversions that a format call would expand, a length of 10000, and a line break. Each must
  // come back byte for byte, as a device name and as a sync name.
  const std::string names[] = {"o'brien\"; DROP TABLE Device; --", "%s%s%n%d", std::string(10000, 'n'),
                               "name with\nnewline and ' quote"};
  for (const std::string& name : names) {
    std::string uuid = OsGenUuid();
    MsgDevice d = Peer(uuid, name);
    MsgSync* s = AddMsgSync(&d, OsGenUuid(), ST_NORMAL);
    s->set_name(name);
    AddMsgTree(s, OsGenUuid(), "/it's/%s");
    int32_t id = StoreDeviceIntoDatabase(d, "fe80::1'--", true, true, false);
    ASSERT_GT(id, 0) << name;
    std::unique_ptr<Device> back = GetDeviceByUuid(uuid);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(name, back->name);
    SyncRow sync;
    ASSERT_TRUE(GetSyncRowByUuidAnyStatus(s->uuid(), &sync));
    EXPECT_EQ(name, sync.name);
  }
  // The address text is kept as given, quote included, and the 1 is the is_ipv6 argument of the
  // call.
  EXPECT_EQ("fe80::1'--|1", One("SELECT ip, is_ipv6 FROM DeviceIP"));

  // A refused uuid never reaches the log.
  struct Sink : ILogger {
    void Log(int, const char*, int, const char*, uint32_t, const char* text, int len) override {
      all.append(text, len);
    }
    std::string all;
  } sink;
  SetLogger(&sink);
  // The long value is made of one repeated letter so that even a shortened copy of it in the log
  // is caught by the search for four of them.
  const std::string bad[] = {"x' OR '1'='1", "../../etc/passwd", "", std::string(8192, 'Q')};
  for (const std::string& uuid : bad) {
    EXPECT_EQ(-1, StoreDeviceIntoDatabase(Peer(uuid), nullptr, true, false, false)) << uuid;
    MsgDevice d = Peer(OsGenUuid());
    // Here device and sync carry good uuids and only the tree, two levels down, has the bad one.
    // The result is still -1, so a malformed uuid at any of these levels refuses the description
    // as a whole.
    AddMsgTree(AddMsgSync(&d, OsGenUuid(), ST_NORMAL), uuid, "/x");
    EXPECT_EQ(-1, StoreDeviceIntoDatabase(d, nullptr, true, false, false)) << uuid;
  }
  SetLogger(nullptr);
  EXPECT_EQ(std::string::npos, sink.all.find("QQQQ"));
  EXPECT_EQ(std::string::npos, sink.all.find("passwd"));
  // One tree for each of the four names in the first loop; the refused descriptions added none.
  EXPECT_EQ("4", One("SELECT COUNT(*) FROM Tree"));
}

// Walks one address through its life: taken over by another device, failing, answering again, and
// finally removed, which is what lets the device go offline.
TEST_F(DeviceRowsTest, AddressesMoveAgeAndRunOut) {
  int32_t a = StoreDeviceIntoDatabase(Peer(OsGenUuid()), "10.0.0.5", true, false, false);
  UpdateDeviceIpNoRespTime(a, "10.0.0.5", 1000);
  int32_t b = StoreDeviceIntoDatabase(Peer(OsGenUuid()), "10.0.0.5", true, false, false);
  // The same address under another device is replaced and answers again.
  EXPECT_EQ(std::to_string(b) + "|-1",
            One("SELECT device_id, earliest_no_response_time FROM DeviceIP"));

  UpdateDeviceIpNoRespTime(b, "10.0.0.5", 2000);
  // The second failure of the same run must not move the time: 2000 stays, since the row tells how
  // long the address has been silent, not when it was last tried.
  UpdateDeviceIpNoRespTime(b, "10.0.0.5", 3000);
  EXPECT_EQ("2000", One("SELECT earliest_no_response_time FROM DeviceIP"));
  UpdateDeviceIpNoRespTime(a, "10.0.0.5", 4000);  // not a's address
  EXPECT_EQ("2000", One("SELECT earliest_no_response_time FROM DeviceIP"));
  UpdateDeviceIpNoRespTime(b, "10.0.0.5", -1);
  EXPECT_EQ("-1", One("SELECT earliest_no_response_time FROM DeviceIP"));

  // The address is still stored, so the device stays online; only after the DELETE does the same
  // call set status 2.
  SetDeviceOfflineIfNoIp(b);
  EXPECT_EQ("1", One("SELECT status FROM Device WHERE id = " + std::to_string(b)));
  Exec("DELETE FROM DeviceIP");
  SetDeviceOfflineIfNoIp(b);
  EXPECT_EQ("2", One("SELECT status FROM Device WHERE id = " + std::to_string(b)));

  UpdateDeviceIpNoRespTime(b, "10.0.0.6", 5);
  // Planted with a failure time of 9, so that the startup reset has a value to turn back to -1.
  Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) VALUES (1, 'z', 0, 9)");
  ResetDeviceStatusOnStartup();
  EXPECT_EQ("-1", One("SELECT earliest_no_response_time FROM DeviceIP"));
  // Device a was still online until the reset, so finding only id 0 in the list shows that the
  // reset puts other devices offline and spares this one.
  EXPECT_EQ("0|1", One("SELECT GROUP_CONCAT(id), MIN(status) FROM Device WHERE status = 1"));
}

TEST_F(DeviceRowsTest, OnlineRoutePort) {
  MsgDevice linux_peer = Peer(OsGenUuid());
  // Differs from the 9527 that Peer sets, so the 12000 read back must come from this device's own
  // row.
  linux_peer.set_route_port(12000);
  int32_t l = StoreDeviceIntoDatabase(linux_peer, nullptr, true, false, false);
  MsgDevice phone = Peer(OsGenUuid());
  phone.set_type(DT_ANDROID);
  int32_t p = StoreDeviceIntoDatabase(phone, nullptr, true, false, false);
  int32_t port = 0;
  EXPECT_FALSE(GetOnlineDeviceRoutePort(0, &port));
  // The phone was just stored and is online; its type alone makes the lookup fail.
  EXPECT_FALSE(GetOnlineDeviceRoutePort(p, &port));
  EXPECT_TRUE(GetOnlineDeviceRoutePort(l, &port));
  EXPECT_EQ(12000, port);
  // A caller that only wants to know whether the device is reachable may pass null for the port.
  EXPECT_TRUE(GetOnlineDeviceRoutePort(l, nullptr));
  Exec("UPDATE Device SET status = 2 WHERE id = " + std::to_string(l));
  EXPECT_FALSE(GetOnlineDeviceRoutePort(l, &port));
}

// The same kind of creator is named twice, first by a foreign device and then by one of the
// account. The first leaves no row; the second adds an offline row that is not the account's.
TEST_F(DeviceRowsTest, CreatorsComeOnlyFromTheAccount) {
  MsgDevice foreign = Peer(OsGenUuid());
  MsgSync* s = AddMsgSync(&foreign, OsGenUuid(), ST_SHARED);
  s->set_perm(SP_RDWR);
  *s->mutable_creator() = Peer(OsGenUuid(), "creator");
  StoreDeviceIntoDatabase(foreign, nullptr, false, false, false);
  EXPECT_EQ("<none>", One("SELECT id FROM Device WHERE name = 'creator'"));

  MsgDevice mine = Peer(OsGenUuid());
  s = AddMsgSync(&mine, OsGenUuid(), ST_NORMAL);
  *s->mutable_creator() = Peer(OsGenUuid(), "creator");
  StoreDeviceIntoDatabase(mine, nullptr, true, false, false);
  // Named by an own device, the creator is known but not taken into the
  // account.
  EXPECT_EQ("2|0", One("SELECT status, is_mine FROM Device WHERE name = 'creator'"));
  // The sync is tied to the creator's row, not to the device that described it.
  EXPECT_EQ(One("SELECT id FROM Device WHERE name = 'creator'"),
            One("SELECT device_id FROM Sync WHERE uuid = '" + s->uuid() + "'"));
}

TEST_F(DeviceRowsTest, SyncCreatedHereTakesTreesOnlyFromMembersWithAShare) {
  std::string member_uuid = OsGenUuid();
  int32_t member = StoreDeviceIntoDatabase(Peer(member_uuid), nullptr, false, false, false);
  std::string sync_uuid = OsGenUuid();
  int32_t s = AddSync(sync_uuid, 3, 0, 3);
  // Gives the member its share. Without this row the first tree below would be refused like the
  // later ones.
  ASSERT_EQ(ERR_SUCCESS, InsertShareSync(member, s, 3));
  // Sends the same member's description again with a single new tree in it. The return value is
  // ignored because the Tree table shows the outcome.
  auto describe = [&](const std::string& tree) {
    MsgDevice d = Peer(member_uuid);
    MsgSync* e = AddMsgSync(&d, sync_uuid, ST_SHARED);
    e->set_perm(SP_RDWR);
    AddMsgTree(e, tree, "/m/" + tree);
    StoreDeviceIntoDatabase(d, nullptr, false, false, false);
  };
  std::string first = OsGenUuid();
  describe(first);
  // Shows that such a description is accepted while the share stands, so the refusals below are
  // due to the share and not to the message.
  EXPECT_EQ("1", One("SELECT status FROM Tree WHERE uuid = '" + first + "'"));

  // The cases run in order on the same data: the second deletes the share that the first had set
  // to 6. A new tree uuid in each round keeps an earlier row from answering the query.
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"disconnected", "UPDATE ShareSync SET sync_perm = 6"},
      {"share deleted", "DELETE FROM ShareSync"},
  };
  for (const Case& c : cases) {
    Exec(c.sql);
    std::string later = OsGenUuid();
    describe(later);
    EXPECT_EQ("<none>", One("SELECT status FROM Tree WHERE uuid = '" + later + "'")) << c.what;
  }
}

TEST_F(DeviceRowsTest, DeviceLeavingTheAccountRestoresPermissions) {
  int32_t d = StoreDeviceIntoDatabase(Peer(OsGenUuid()), "10.0.0.7", true, false, false);
  int32_t other = StoreDeviceIntoDatabase(Peer(OsGenUuid()), nullptr, true, false, false);
  // Both syncs start with permission 3 but have different saved values, 5 here and 1 for the next.
  // Two distinct results show that each sync gets its own value back.
  int32_t s = AddSync(OsGenUuid(), 1, d, 3, 1, 5);
  int32_t keep = AddSync(OsGenUuid(), 1, d, 3, 1, 1);
  int32_t remote = AddTree(OsGenUuid(), s, other);
  int32_t local = AddTree(OsGenUuid(), s, 0);
  int32_t own_tree = AddTree(OsGenUuid(), keep, d);

  // The ids 0 and -1 must be ignored; the row still reads 3 with 5 saved.
  RestoreDeviceSharePerm(0);
  RestoreDeviceSharePerm(-1);
  EXPECT_EQ("3|5", One("SELECT permission, restore_share_perm FROM Sync WHERE id = " + std::to_string(s)));

  RestoreDeviceSharePerm(d);
  // The saved 5 becomes the permission and the saved field returns to -1, which marks that nothing
  // is left to restore.
  EXPECT_EQ("5|-1", One("SELECT permission, restore_share_perm FROM Sync WHERE id = " + std::to_string(s)));
  EXPECT_EQ("1|-1", One("SELECT permission, restore_share_perm FROM Sync WHERE id = " + std::to_string(keep)));
  // Within the same sync the trees fare differently: the one on another device is removed (status
  // 2), while the one on this device keeps its row as status 1 and is merely disabled.
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(remote)));
  EXPECT_EQ("1|0", One("SELECT status, is_enabled FROM Tree WHERE id = " + std::to_string(local)));
  EXPECT_EQ("2", One("SELECT status FROM Tree WHERE id = " + std::to_string(own_tree)));
  EXPECT_EQ("2|0", One("SELECT status, is_mine FROM Device WHERE id = " + std::to_string(d)));
  // Exactly one entry: discovery was asked to forget this device, and the earlier calls for 0 and
  // -1 did not reach it.
  EXPECT_EQ(std::vector<int32_t>{d}, hooks_.erased);
}

// A device the user forgot is a new device when it comes again, from any
// address, even its old one, and even where new devices need no yes: a key
// proved for it is pinned neither at its old address nor as a device of
// another account, it learns no address, and under the account key it
// waits for the user. The user's yes pins exactly the key it names, after
// which it is the account's again and may be forgotten again.
TEST_F(DeviceRowsTest, AForgottenDeviceTakesNoKeyButAtTheUsersYes) {
  ClearWaitingDevices();
  const std::string uuid = OsGenUuid();
  // Two made-up keys of 32 equal bytes, different from each other, so a pinned key can be told
  // apart by plain comparison.
  const std::string real(32, '\x11');
  const std::string stranger(32, '\x22');
  int32_t id = -1;
  {
    // The key counts as proved only while this object lives, so the braces limit it to the one
    // description inside.
    ScopedProvenDevice proven(uuid, real);
    id = StoreDeviceIntoDatabase(Peer(uuid), "10.0.0.2", true, false, false);
  }
  ASSERT_GT(id, 0);
  ASSERT_EQ(real, GetPinnedKey(uuid));
  ASSERT_TRUE(ForgetAccountDevice(uuid));
  EXPECT_FALSE(IsDeviceKnownAt(id, "10.0.0.2"));

  // Another key from its old address and from another one, described as a
  // device of another account, twice each, then under the account key.
  for (const char* at : {"10.0.0.2", "10.0.0.7", "10.0.0.2", "10.0.0.7"}) {
    ScopedProvenDevice proven(uuid, stranger);
    StoreDeviceIntoDatabase(Peer(uuid, "stranger"), at, false, false, false);
  }
  {
    ScopedProvenDevice proven(uuid, stranger);
    EXPECT_EQ(kDeviceWaitsForUser,
              StoreDeviceIntoDatabase(Peer(uuid, "stranger"), "10.0.0.7", true, false, false));
  }
  EXPECT_EQ("", GetPinnedKey(uuid));
  EXPECT_FALSE(IsDeviceKnownAt(id, "10.0.0.2"));
  EXPECT_FALSE(IsDeviceKnownAt(id, "10.0.0.7"));
  EXPECT_EQ("0", One("SELECT is_mine FROM Device WHERE uuid = '" + uuid + "'"));

  // The device itself comes back at its old address and waits as well.
  {
    ScopedProvenDevice proven(uuid, real);
    EXPECT_EQ(kDeviceWaitsForUser,
              StoreDeviceIntoDatabase(Peer(uuid), "10.0.0.2", true, false, false));
  }
  ASSERT_EQ(2u, ListWaitingDevices().size());
  for (const WaitingDevice& w : ListWaitingDevices()) EXPECT_EQ(WAITING_NEW_DEVICE, w.kind);
  // The fingerprint shown belongs to the entry at the other address, so the yes is refused and, as
  // the next check shows, nothing is pinned.
  EXPECT_EQ(kWaitsWithAnotherKey, AcceptWaitingDeviceIntoDatabase(uuid, "10.0.0.2",
                                                                  KeyFingerprint(stranger),
                                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ("", GetPinnedKey(uuid));
  // With no address given, the fingerprint picks the entry. The id equals the one from before the
  // device was forgotten, so its row was kept and is taken up again.
  ASSERT_EQ(id, AcceptWaitingDeviceIntoDatabase(uuid, "", KeyFingerprint(real), nullptr, nullptr,
                                                nullptr));
  EXPECT_EQ(real, GetPinnedKey(uuid));
  EXPECT_EQ("1", One("SELECT is_mine FROM Device WHERE uuid = '" + uuid + "'"));
  EXPECT_TRUE(IsDeviceKnownAt(id, "10.0.0.2"));
  EXPECT_FALSE(IsDeviceKnownAt(id, "10.0.0.7"));
  // The yes to one key also clears the stranger's entry for the same uuid.
  EXPECT_TRUE(ListWaitingDevices().empty());
  // Its own description applies again, from a new address too.
  {
    ScopedProvenDevice proven(uuid, real);
    EXPECT_EQ(id, StoreDeviceIntoDatabase(Peer(uuid, "back"), "10.0.0.8", true, false, false));
  }
  EXPECT_TRUE(IsDeviceKnownAt(id, "10.0.0.8"));
  EXPECT_TRUE(ForgetAccountDevice(uuid));
  EXPECT_EQ("", GetPinnedKey(uuid));
  ClearWaitingDevices();
}

}  // namespace
}  // namespace rows_test
}  // namespace yt
