// The main database: file name, schema (version 9), opening and upgrading,
// URI routing and clearing.
#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/database/content_provider.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_socket.h"

namespace yt {

const char kContentScheme[] = "Content";
const char kMainAuthority[] = "ContentProvider";
// Files already on disk carry this name, so changing it would make the next start open a new,
// empty database beside the old one.
const char kMainDatabaseFile[] = "Yaltor.db";

namespace {

// Kept apart from kSchema because OpenAndPrepare has to read the stored version before it can
// choose between creating and upgrading. kClear leaves this table out, so the version number
// survives a clear.
const char kCreateVersionTable[] = "CREATE TABLE IF NOT EXISTS Version(version int);";

// The tables a URI can reach: GetTable compares the first path segment with this list and returns
// the matching pointer from it. Version is not listed, so no URI leads to it. A new table needs an
// entry here and in kClear, besides its CREATE statement.
const char* const kTableNames[] = {"Config",   "Device",   "Sync",      "Tree",     "DHTPeer",
                                   "SyncList", "DeviceIP", "SyncMode",  "ShareSync", "DeviceKey",
                                   "ForgottenDevice"};

// Tables a database of any version gains when it is opened; older builds
// never look at them.
const char* const kAddedTables[] = {
    // The public key pinned for a device (hex), and the highest counter of a
    // proof taken from it (kernel/message/proof.h).
    "CREATE TABLE IF NOT EXISTS DeviceKey ( uuid       TEXT PRIMARY KEY, public_key TEXT NOT "
    "NULL, counter    INTEGER NOT NULL DEFAULT 0)",
    // Devices the user forgot and has not taken in again: no key is pinned
    // for one and no address learnt without the user's yes.
    "CREATE TABLE IF NOT EXISTS ForgottenDevice ( uuid TEXT PRIMARY KEY)",
};

// Shared by kSchema and the version 5 upgrade step, so new and upgraded files get the same table.
// UNIQUE(local_tree_id, remote_tree_id) allows one row per ordered pair: (1, 2) and (2, 1) can
// both exist, a second (1, 2) replaces or conflicts with the first.
const char kCreateSyncMode[] =
    "CREATE TABLE IF NOT EXISTS SyncMode ( id             INTEGER PRIMARY KEY AUTOINCREMENT, "
    "local_tree_id  INTEGER, remote_tree_id INTEGER, sync_mode      INTEGER, sync_time  "
    "INTEGER, FOREIGN KEY(local_tree_id) REFERENCES Tree(id) ON DELETE CASCADE, FOREIGN "
    "KEY(remote_tree_id) REFERENCES Tree(id) ON DELETE CASCADE, UNIQUE(local_tree_id, "
    "remote_tree_id))";

const char* const kSchema[] = {
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS Device ( id          INTEGER PRIMARY KEY AUTOINCREMENT, uuid   "
    "     VARCHAR(40) UNIQUE NOT NULL, name        TEXT NOT NULL, route_port  INTEGER NOT "
    "NULL, data_port   INTEGER NOT NULL, status      INTEGER NOT NULL, type        INTEGER NOT "
    "NULL, is_mine     INTEGER NOT NULL, version     INTEGER NOT NULL DEFAULT 0, backup_root "
    "TEXT, backup_dst_root TEXT)",
    "CREATE INDEX IF NOT EXISTS IsMineIndex ON Device (is_mine)",
    "CREATE INDEX IF NOT EXISTS StatusIndex on Device (status)",
    "CREATE TABLE IF NOT EXISTS DeviceIP ( id          INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_id   INTEGER NOT NULL, ip          TEXT NOT NULL, is_ipv6     INTEGER NOT NULL, "
    "earliest_no_response_time INTEGER NOT NULL, FOREIGN KEY(device_id) REFERENCES Device(id) "
    "ON DELETE CASCADE, UNIQUE(ip))",
    "CREATE INDEX IF NOT EXISTS EarliestNoRespTimeIndex on DeviceIP "
    "(earliest_no_response_time)",
    "CREATE INDEX IF NOT EXISTS DeviceIdIndex on DeviceIP (device_id)",
    "CREATE TABLE IF NOT EXISTS Sync ( id                 INTEGER PRIMARY KEY AUTOINCREMENT, "
    "uuid               VARCHAR(40) UNIQUE NOT NULL, name               TEXT NOT NULL, "
    "last_sync          INTEGER NOT NULL, type               INTEGER NOT NULL, status          "
    "   INTEGER NOT NULL, device_id          INTEGER NOT NULL DEFAULT 0, permission         "
    "INTEGER NOT NULL DEFAULT 3, restore_share_perm INTEGER NOT NULL DEFAULT -1, FOREIGN "
    "KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS StatusIndex ON Sync (status)",
    "CREATE INDEX IF NOT EXISTS TypeIndex ON Sync (type)",
    "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Sync (device_id)",
    "CREATE INDEX IF NOT EXISTS RestoreSharePermIndex ON Sync (restore_share_perm)",
    "CREATE TABLE IF NOT EXISTS Tree ( id           INTEGER PRIMARY KEY AUTOINCREMENT, uuid    "
    "     VARCHAR(40) UNIQUE NOT NULL, root         TEXT, device_id    INTEGER, sync_id      "
    "INTEGER NOT NULL, status       INTEGER NOT NULL, last_find    INTEGER NOT NULL, "
    "backup_type  INTEGER NOT NULL DEFAULT 0, is_enabled   INTEGER NOT NULL DEFAULT 1, FOREIGN "
    "KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE,  FOREIGN KEY(sync_id)   "
    "REFERENCES Sync(id)   ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Tree (device_id)",
    "CREATE INDEX IF NOT EXISTS SyncIdIndex ON Tree (sync_id)",
    "CREATE INDEX IF NOT EXISTS StatusIndex ON Tree (status)",
    "CREATE TABLE IF NOT EXISTS Config ( name      TEXT PRIMARY KEY, value     TEXT)",
    "CREATE TABLE IF NOT EXISTS DHTPeer ( info_hash     VARCHAR(40) NOT NULL, peer_host     "
    "VARCHAR(40) NOT NULL, peer_port     INTEGER NOT NULL, peer_is_lan   INTEGER NOT NULL,  "
    "peer_is_ipv6  INTEGER NOT NULL,  PRIMARY KEY(info_hash, peer_host, peer_port, "
    "peer_is_lan))",
    "CREATE TABLE IF NOT EXISTS SyncList ( tree_id       INTEGER NOT NULL, path          TEXT "
    "NOT NULL, PRIMARY KEY(tree_id, path), FOREIGN KEY(tree_id) REFERENCES Tree(id) ON DELETE "
    "CASCADE) ",
    "CREATE INDEX IF NOT EXISTS TreeIdIndex ON SyncList (tree_id)",
    kCreateSyncMode,
    "CREATE TABLE IF NOT EXISTS ShareSync ( id        INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sync_id   INTEGER, device_id INTEGER, sync_perm INTEGER, FOREIGN KEY(sync_id) REFERENCES "
    "Sync(id) ON DELETE CASCADE, FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE "
    "CASCADE, UNIQUE(sync_id, device_id))",
};

// Version 1 and older: DeviceIP gains id and earliest_no_response_time.
const char* const kUpgrade1[] = {
    "CREATE TABLE DeviceIPBackup( device_id   INTEGER NOT NULL, ip          TEXT NOT NULL, "
    "is_ipv6     INTEGER NOT NULL, FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE "
    "CASCADE, UNIQUE(ip))",
    "INSERT INTO DeviceIPBackup SELECT * FROM DeviceIP",
    "DROP TABLE DeviceIP",
    "CREATE TABLE DeviceIP ( id          INTEGER PRIMARY KEY AUTOINCREMENT, device_id   INTEGER "
    "NOT NULL, ip          TEXT NOT NULL, is_ipv6     INTEGER NOT NULL, "
    "earliest_no_response_time INTEGER NOT NULL DEFAULT -1, FOREIGN KEY(device_id) REFERENCES "
    "Device(id) ON DELETE CASCADE, UNIQUE(ip))",
    "INSERT INTO DeviceIP (device_id, ip, is_ipv6) SELECT * FROM DeviceIPBackup",
    "DROP TABLE DeviceIPBackup",
};

// Version 2 and older: Tree rebuilt with the same columns.
const char* const kUpgrade2[] = {
    "CREATE TABLE TreeBackup( id        INTEGER PRIMARY KEY AUTOINCREMENT, uuid      "
    "VARCHAR(40) UNIQUE NOT NULL, root      TEXT, device_id INTEGER, sync_id   INTEGER NOT "
    "NULL, status    INTEGER NOT NULL, last_find INTEGER NOT NULL, FOREIGN KEY(device_id) "
    "REFERENCES Device(id) ON DELETE CASCADE,  FOREIGN KEY(sync_id)   REFERENCES Sync(id)   ON "
    "DELETE CASCADE)",
    "INSERT INTO TreeBackup SELECT * FROM Tree",
    "DROP TABLE Tree",
    "CREATE TABLE Tree ( id        INTEGER PRIMARY KEY AUTOINCREMENT, uuid      VARCHAR(40) "
    "UNIQUE NOT NULL, root      TEXT, device_id INTEGER, sync_id   INTEGER NOT NULL, status    "
    "INTEGER NOT NULL, last_find INTEGER NOT NULL, FOREIGN KEY(device_id) REFERENCES "
    "Device(id) ON DELETE CASCADE,  FOREIGN KEY(sync_id)   REFERENCES Sync(id)   ON DELETE "
    "CASCADE)",
    "INSERT INTO Tree SELECT * FROM TreeBackup",
    "DROP TABLE TreeBackup",
};

// Version 3 and older: backup columns.
const char* const kUpgrade3[] = {
    "ALTER TABLE Device ADD COLUMN is_backup INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE Device ADD COLUMN backup_root TEXT",
    "ALTER Table Sync ADD COLUMN device_id INTEGER REFERENCES Device(id) ON DELETE CASCADE",
    "CREATE INDEX IF NOT EXISTS TypeIndex ON Sync (type)",
    "CREATE INDEX IF NOT EXISTS StatusIndex ON Sync (status)",
    "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Sync (device_id)",
};

// Version 4 and older: Device loses is_backup and gains backup_dst_root; Sync
// rebuilt; Tree gains backup_type, is_enabled and sync_mode.
const char* const kUpgrade4[] = {
    "CREATE TABLE DeviceBackup( id          INTEGER PRIMARY KEY AUTOINCREMENT, uuid        "
    "VARCHAR(40) UNIQUE NOT NULL, name        TEXT NOT NULL, route_port  INTEGER NOT NULL, "
    "data_port   INTEGER NOT NULL, status      INTEGER NOT NULL, type        INTEGER NOT NULL, "
    "is_mine     INTEGER NOT NULL, backup_root TEXT)",
    "INSERT INTO DeviceBackup SELECT id, uuid, name, route_port, data_port, status, type, "
    "is_mine, backup_root FROM Device",
    "DROP TABLE Device",
    "CREATE TABLE Device ( id          INTEGER PRIMARY KEY AUTOINCREMENT, uuid        "
    "VARCHAR(40) UNIQUE NOT NULL, name        TEXT NOT NULL, route_port  INTEGER NOT NULL, "
    "data_port   INTEGER NOT NULL, status      INTEGER NOT NULL, type        INTEGER NOT NULL, "
    "is_mine     INTEGER NOT NULL, backup_root TEXT)",
    "INSERT INTO Device SELECT * FROM DeviceBackup",
    "DROP TABLE DeviceBackup",
    "ALTER TABLE Device ADD COLUMN backup_dst_root TEXT",
    "UPDATE Sync SET device_id = 0",
    "CREATE TABLE SyncBackup( id        INTEGER PRIMARY KEY AUTOINCREMENT, uuid      "
    "VARCHAR(40) UNIQUE NOT NULL, name      TEXT NOT NULL, last_sync INTEGER NOT NULL, type    "
    "  INTEGER NOT NULL, status    INTEGER NOT NULL, device_id INTEGER NOT NULL DEFAULT 0, "
    "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE)",
    "INSERT INTO SyncBackup SELECT * FROM Sync",
    "DROP TABLE Sync",
    "CREATE TABLE Sync( id        INTEGER PRIMARY KEY AUTOINCREMENT, uuid      VARCHAR(40) "
    "UNIQUE NOT NULL, name      TEXT NOT NULL, last_sync INTEGER NOT NULL, type      INTEGER "
    "NOT NULL, status    INTEGER NOT NULL, device_id INTEGER NOT NULL DEFAULT 0, FOREIGN "
    "KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE)",
    "INSERT INTO Sync SELECT * FROM SyncBackup",
    "DROP TABLE SyncBackup",
    "ALTER TABLE Tree ADD COLUMN backup_type INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE Tree ADD COLUMN is_enabled INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE Tree ADD COLUMN sync_mode INTEGER NOT NULL DEFAULT 0",
};

// Version 5 and older, after the sync modes have moved: Tree without
// sync_mode; the old backup target table goes.
const char* const kUpgrade5Rebuild[] = {
    "CREATE TABLE TreeBackup ( id           INTEGER PRIMARY KEY AUTOINCREMENT, uuid         "
    "VARCHAR(40) UNIQUE NOT NULL, root         TEXT, device_id    INTEGER, sync_id      "
    "INTEGER NOT NULL, status       INTEGER NOT NULL, last_find    INTEGER NOT NULL, "
    "backup_type  INTEGER NOT NULL DEFAULT 0, is_enabled   INTEGER NOT NULL DEFAULT 1, FOREIGN "
    "KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE,  FOREIGN KEY(sync_id)   "
    "REFERENCES Sync(id)   ON DELETE CASCADE)",
    "INSERT INTO TreeBackup SELECT id, uuid, root, device_id, sync_id, status, last_find, "
    "backup_type, is_enabled FROM Tree",
    "DROP TABLE Tree",
    "CREATE TABLE Tree ( id           INTEGER PRIMARY KEY AUTOINCREMENT, uuid         "
    "VARCHAR(40) UNIQUE NOT NULL, root         TEXT, device_id    INTEGER, sync_id      "
    "INTEGER NOT NULL, status       INTEGER NOT NULL, last_find    INTEGER NOT NULL, "
    "backup_type  INTEGER NOT NULL DEFAULT 0, is_enabled   INTEGER NOT NULL DEFAULT 1, FOREIGN "
    "KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE,  FOREIGN KEY(sync_id)   "
    "REFERENCES Sync(id)   ON DELETE CASCADE)",
    "INSERT INTO Tree SELECT * FROM TreeBackup",
    "DROP TABLE TreeBackup",
    "DROP TABLE BackupTarget",
};

// Version 6 and older: the device with id 0 is the one row whose is_mine is left as it was; every
// other device gets 0.
const char* const kUpgrade6[] = {"UPDATE Device SET is_mine = 0 WHERE id != 0"};

// Version 7 and older: adds a placeholder device with the fixed id -1, which AUTOINCREMENT does
// not hand out by itself. Its uuid and name are the text 'NULL', since both columns are NOT NULL.
// The row is inserted before the version column exists and takes that column's default 0. The
// index has to come after the ALTER that adds restore_share_perm.
const char* const kUpgrade7[] = {
    "INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine ) VALUES "
    "(-1, 'NULL', 'NULL', 0, 0, 1, 3, 1)",
    "ALTER TABLE Sync ADD COLUMN permission INTEGER NOT NULL DEFAULT 3",
    "ALTER TABLE Sync ADD COLUMN restore_share_perm INTEGER NOT NULL DEFAULT -1",
    "ALTER TABLE Device ADD COLUMN version INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS RestoreSharePermIndex ON Sync (restore_share_perm)",
};

// Has to name every table made by kSchema and kAddedTables. A table left out would keep its rows
// through Clear, because the CREATE IF NOT EXISTS that follows would find it and do nothing. IF
// EXISTS lets the batch pass when a table is absent.
const char* const kClear[] = {
    "DROP TABLE IF EXISTS Device",  "DROP TABLE IF EXISTS DeviceIP", "DROP TABLE IF EXISTS Sync",
    "DROP TABLE IF EXISTS Tree",    "DROP TABLE IF EXISTS Config",   "DROP TABLE IF EXISTS DHTPeer",
    "DROP TABLE IF EXISTS SyncList", "DROP TABLE IF EXISTS SyncMode",
    "DROP TABLE IF EXISTS ShareSync", "DROP TABLE IF EXISTS DeviceKey",
    "DROP TABLE IF EXISTS ForgottenDevice",
};

// N is deduced from the array, so the count passed to ExecBatch follows the list when statements
// are added or removed. Passing a plain pointer instead of an array does not compile.
template <size_t N>
bool RunBatch(XSQLite* db, const char* const (&statements)[N]) {
  return db->ExecBatch(statements, static_cast<int>(N)) == ERR_SUCCESS;
}

// The Uri is never deleted, so references to it stay valid until the process ends, even while
// other statics are being destroyed. Each call allocates a new one, which is why it belongs only
// in the initializer of a static.
const Uri& MainUri(const char* path) {
  // Each caller keeps its own static; this only builds it.
  return *new Uri(kContentScheme, kMainAuthority, path);
}

}  // namespace

// Each accessor builds its Uri on the first call, and C++ makes that initialization happen once
// even with several threads. The path after the slash has to match an entry of kTableNames
// exactly, or GetTable will not find the table.
const Uri& DeviceUri() { static const Uri& u = MainUri("/Device"); return u; }
const Uri& DeviceIPUri() { static const Uri& u = MainUri("/DeviceIP"); return u; }
const Uri& SyncUri() { static const Uri& u = MainUri("/Sync"); return u; }
const Uri& TreeUri() { static const Uri& u = MainUri("/Tree"); return u; }
const Uri& ConfigUri() { static const Uri& u = MainUri("/Config"); return u; }
const Uri& DHTPeerUri() { static const Uri& u = MainUri("/DHTPeer"); return u; }
const Uri& SyncListUri() { static const Uri& u = MainUri("/SyncList"); return u; }
const Uri& SyncModeUri() { static const Uri& u = MainUri("/SyncMode"); return u; }
const Uri& ShareSyncUri() { static const Uri& u = MainUri("/ShareSync"); return u; }
const Uri& DeviceKeyUri() { static const Uri& u = MainUri("/DeviceKey"); return u; }
const Uri& ForgottenDeviceUri() {
  static const Uri& u = MainUri("/ForgottenDevice");
  return u;
}
// Names the database as a whole. With its empty path GetTable finds no table, so it suits calls
// such as Clear that do not work on a single one.
const Uri& MainDatabaseUri() { static const Uri& u = MainUri(""); return u; }

err_t ContentProvider::OnCreate(const std::string& database_folder) {
  // Has to be read before the folder is created; afterwards a new folder and an old one look the
  // same.
  bool existed = OsDirExists(database_folder);
  // A file where the folder (or one of its parents) should be is the
  // user's: it is never deleted to make room, the database is not opened.
  if (OsCreateDirectory(database_folder, false) != 0) {
    // errno is read first, before the logging and OsGetLastErr calls below can change it. EEXIST
    // fits a file at the folder's own path, ENOTDIR a file in place of a parent.
    const bool blocked = errno == EEXIST || errno == ENOTDIR;
    YT_LOGE("Failed to init application directory: %s: %s", database_folder.c_str(),
            blocked ? "a file stands in the way of the folder; nothing was deleted"
                    : OsGetLastErr());
    return ERR_OS_IO;
  }
  // Only a folder that was absent before this call gets mode 0700; one that already existed keeps
  // the mode it has.
  if (!existed && OsChmod(database_folder, 0700) != 0) {
    YT_LOGE("Failed to init application directory: %s", database_folder.c_str());
    return ERR_OS_IO;
  }
  return OpenAndPrepare(database_folder, kMainDatabaseFile, ERR_SQLITE);
}

// Opens the file and brings its schema up to SchemaVersion() in a single transaction. The stored
// version picks the path: no row means create, a lower number means upgrade, an equal or higher
// one means leave as is. The caller picks the error for a Version table that cannot be created; a
// failed open returns the error of db_.Open, and the other failures return ERR_SQLITE.
err_t ContentProvider::OpenAndPrepare(const std::string& folder, const std::string& file_name,
                                      err_t version_table_error) {
  folder_ = folder;
  std::string path = folder;
  OsPathAppend(&path, file_name);
  err_t rc = db_.Open(path);
  if (rc != ERR_SUCCESS) {
    YT_LOGE("database init fail: %s", path.c_str());
    return rc;
  }
  // Everything below is one transaction: a schema that cannot be created or
  // upgraded leaves the file exactly as it was.
  XSQLiteTransation txn(&db_);
  if (txn.GetError() != ERR_SUCCESS) return ERR_SQLITE;
  if (db_.ExecSql(kCreateVersionTable) != ERR_SUCCESS) {
    YT_LOGE("Create Version table fail");
    // The transaction has to be marked as failed before the return. That is how the early exits
    // below leave the file as it was instead of keeping half of the work.
    txn.SetError(ERR_SQLITE);
    return version_table_error;
  }
  // Kept apart from stored because a missing row and a stored 0 differ: without a row the tables
  // are created, with a 0 every upgrade step runs.
  bool has_row = false;
  int32_t stored = 0;
  {
    const char* cols[] = {"version"};
    // The inner block ends the cursor before any table is changed. SQLite refuses to drop a table
    // while a SELECT on the same connection is still being read, and the upgrade drops several.
    std::unique_ptr<ICursor2> c = db_.QueryBySelection("Version", cols, 1, nullptr, "rowid");
    if (c->MoveToNext()) {
      has_row = true;
      stored = c->GetInt(0);
    }
  }
  ContentValues version(1);
  const int32_t current = SchemaVersion();
  version.PutInt("version", current);
  bool ok = true;
  // A file with a higher version is opened too, and its number is not lowered: with a current
  // version of 9, a stored 10 stays 10.
  if (has_row && stored >= current) {
    ok = true;
  } else if (has_row) {
    // The new number is written only after all upgrade steps have worked, and in the same
    // transaction, so a stored version never runs ahead of the schema. An update that touches no
    // row counts as a failure.
    ok = UpgradeTables(stored) && db_.Update("Version", version, nullptr) >= 1;
  } else {
    ok = CreateTables() && db_.Insert("Version", version, kConflictReplace) >= 1;
  }
  // Runs on every path, including a file that already has the current version. That is how such a
  // file gains the added tables without a new version number.
  if (ok) ok = AddTables();
  if (!ok) {
    YT_LOGE("schema of %s not brought from version %d to %d; file left unchanged",
            path.c_str(), has_row ? stored : 0, current);
    txn.SetError(ERR_SQLITE);
    return ERR_SQLITE;
  }
  // Success is reported only when ending the transaction works as well; until then nothing is
  // final.
  return txn.End() == ERR_SUCCESS ? ERR_SUCCESS : ERR_SQLITE;
}

// Maps a URI to its table by the first path segment, ignoring what follows. For "/Sync/7" start is
// 1 and end is 5, so the segment is "Sync"; for "/" it is empty and the result is null. The
// comparison is exact and case-sensitive, so "/sync" is unknown. The returned pointer belongs to
// kTableNames and must not be freed. An unknown segment is logged.
const char* ContentProvider::GetTable(const Uri& uri) {
  const std::string& path = uri.GetPath();
  size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
  size_t end = path.find('/', start);
  std::string segment = path.substr(start, end == std::string::npos ? std::string::npos
                                                                     : end - start);
  for (const char* name : kTableNames) {
    if (segment == name) return name;
  }
  YT_LOGE("%s", segment.c_str());
  return nullptr;
}

// Runs for a new file, as the last step of every upgrade and after Clear has dropped the tables.
bool ContentProvider::CreateTables() { return RunBatch(&db_, kSchema); }

bool ContentProvider::AddTables() { return RunBatch(&db_, kAddedTables); }

// Falls through every step from v upward, so the order of the blocks matters. With v = 4 the
// batches kUpgrade4, kUpgrade5Rebuild, kUpgrade6 and kUpgrade7 run in turn; with v = 8 only
// CreateTables does. It opens no transaction itself and relies on the one in OpenAndPrepare to
// undo the earlier steps when it returns false.
bool ContentProvider::UpgradeTables(int32_t v) {
  if (v <= 1 && !RunBatch(&db_, kUpgrade1)) return false;
  if (v <= 2 && !RunBatch(&db_, kUpgrade2)) return false;
  if (v <= 3 && !RunBatch(&db_, kUpgrade3)) return false;
  if (v <= 4 && !RunBatch(&db_, kUpgrade4)) return false;
  if (v <= 5) {
    // SyncMode is needed now for the rows inserted below; the CreateTables call at the end would
    // come too late.
    if (db_.ExecSql(kCreateSyncMode) != ERR_SUCCESS) return false;
    // Automatic backup sources pair with every other tree of their sync.
    struct Pair {
      int32_t id, sync_id;
    };
    // The ids are collected before anything is inserted, so no cursor on Tree is open when the
    // rebuild drops that table. Files from version 4 or older give no sources, because kUpgrade4
    // has just added backup_type with the default 0.
    std::vector<Pair> sources;
    {
      const char* cols[] = {"id", "sync_id"};
      std::unique_ptr<ICursor2> c =
          db_.Query("Tree", cols, 2, "sync_mode = 0 and backup_type = 1");
      while (c->MoveToNext()) sources.push_back({c->GetInt(0), c->GetInt(1)});
    }
    for (const Pair& src : sources) {
      std::vector<int32_t> others;
      {
        const char* cols[] = {"id", "sync_id"};
        Selection sel("sync_id = %d AND id != %d", src.sync_id, src.id);
        std::unique_ptr<ICursor2> c = db_.QueryBySelection("Tree", cols, 2, &sel, "id");
        while (c->MoveToNext()) others.push_back(c->GetInt(0));
      }
      // One row per source and other tree. If tree 1 is a source in sync 1 and tree 2 belongs to
      // the same sync, the row is local 1, remote 2, mode 0. A source that is alone in its sync
      // gets no row.
      for (int32_t other : others) {
        ContentValues mode(3);
        mode.PutInt("local_tree_id", src.id);
        mode.PutInt("remote_tree_id", other);
        mode.PutInt("sync_mode", 0);
        if (db_.Insert("SyncMode", mode, kConflictReplace) < 0) return false;
      }
    }
    // Has to follow the loop above, since it rebuilds Tree without the sync_mode column that the
    // query reads. Its last statement drops BackupTarget without IF EXISTS, so a file lacking that
    // table fails the whole upgrade.
    if (!RunBatch(&db_, kUpgrade5Rebuild)) return false;
  }
  if (v < 7) {
    if (!RunBatch(&db_, kUpgrade6)) return false;
    const char* cols[] = {"id"};
    int32_t other = 0;
    bool found = false;
    {
      // This lookup has to come before kUpgrade7 adds the placeholder device, whose id -1 would
      // also match "id != 0".
      Selection sel("id != 0");
      std::unique_ptr<ICursor2> c = db_.QueryBySelection("Device", cols, 1, &sel, "id");
      if (c->MoveToNext()) {
        found = true;
        other = c->GetInt(0);
      }
    }
    if (found) {
      ContentValues creator(1);
      creator.PutInt("device_id", other);
      db_.Update("Sync", creator, "(type = 1 OR type = 3) AND device_id = 0");
    }
  }
  if (v < 8) {
    // The batch comes first, so the placeholder device exists by the time syncs are pointed at it.
    if (!RunBatch(&db_, kUpgrade7)) return false;
    ContentValues placeholder(1);
    placeholder.PutInt("device_id", -1);
    // Covers every sync of type 1 or 3, whatever device it had; the others keep theirs. A sync of
    // type 2 with device_id 0 still has 0 afterwards.
    db_.Update("Sync", placeholder, "type = 1 OR type = 3");
  }
  // Adds the tables that no step above creates, such as DHTPeer, SyncList and ShareSync for a
  // version 8 file.
  return CreateTables();
}

// Empties the whole database, whichever table the URI names. A failed drop returns ERR_SQLITE, a
// failed re-creation ERR_CONTENT. The tables come back without rows, so rows that an upgrade had
// inserted, such as device -1, are gone as well.
err_t ContentProvider::Clear(const Uri& uri) {
  (void)uri;
  // Drop and re-create together, so a failure keeps the old tables.
  XSQLiteTransation txn(&db_);
  if (!RunBatch(&db_, kClear)) {
    txn.SetError(ERR_SQLITE);
    return ERR_SQLITE;
  }
  if (!CreateTables() || !AddTables()) {
    txn.SetError(ERR_SQLITE);
    return ERR_CONTENT;
  }
  return txn.End() == ERR_SUCCESS ? ERR_SUCCESS : ERR_SQLITE;
}

}  // namespace yt
