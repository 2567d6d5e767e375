// Kernel error codes. The numbers are fixed: the desktop application and the
// error replies between devices depend on them.
#ifndef YT_KERNEL_RUNTIME_ERROR_H_
#define YT_KERNEL_RUNTIME_ERROR_H_

#include <cstdint>

namespace yt {

enum err_t : int32_t {
  ERR_SUCCESS = 0,  // "Success"
  ERR_NOT_STARTUP = 1,  // "Kernel have not startup"
  ERR_GENERAL = 2,  // "General error"
  ERR_READ_CONFIG = 3,  // "Read config fail"
  ERR_EXISTING_DEVICE = 4,  // "Existing Device"
  ERR_NONEXISTENT_DEVICE = 5,  // "Nonexistent Device"
  ERR_EXISTING_SYNC = 6,  // "Existing Sync"
  ERR_NONEXISTENT_SYNC = 7,  // "Nonexistent Sync"
  ERR_EXISTING_TREE = 8,  // "Existing Tree"
  ERR_NONEXISTENT_TREE = 9,  // "Nonexistent Tree"
  ERR_NESTED_TREE = 10,  // "Nested Tree"
  ERR_NONEXISTENT_DIRECTORY = 11,  // "Nonexistent Directory"
  ERR_EXISTING_FAVOURITE = 12,  // "Existing Favourite"
  ERR_NONEXISTENT_FAVOURITE = 13,  // "Nonexistent Favourite"
  ERR_EXISTING_SYNC_LIST = 14,  // "Existing SyncList"
  ERR_NONEXISTENT_SYNC_LIST = 15,  // "Nonexistent SyncList"
  ERR_SYNC_DIR_MISMATCH = 16,  // "SyncDir mismatch"
  ERR_ZMQ = 17,  // "Zmq error"
  ERR_TIMEOUT = 18,  // "Receive message timeout"
  ERR_NEW = 19,  // "New fail"
  ERR_CRYPTO = 20,  // "Encrypt or decrypt fail"
  ERR_BAD_PATH = 21,  // "Bad path"
  ERR_OS_IO = 22,  // "OS IO error"
  ERR_OS_SOCKET = 23,  // "Os Socket error"
  ERR_OS_THREAD = 24,  // "Os Thread error"
  ERR_OS_TIMER = 25,  // "Os Timer error"
  ERR_OS_EVENT = 26,  // "Os Event error"
  ERR_INVALID_MESSAGE = 27,  // "Invalid Message"
  ERR_PERMISSION_DENY = 28,  // "Permission Deny"
  ERR_CONTENT = 29,  // "Content handle error"
  ERR_SQLITE = 30,  // "Sqlite error"
  ERR_ADDRESS_IN_USE = 31,  // "Address already in use"
  ERR_INVALID_PORT = 32,  // "Invalid port"
  ERR_INVALID_SYNC_BLOB = 33,  // "Invalid SyncBlob"
  ERR_INVALID_UUID = 34,  // "Invalid uuid"
  ERR_UNTRUSTED = 35,  // "Untrusted"
  ERR_MONITOR = 36,  // "Monitor handle fail"
  ERR_SYNC_LIST = 37,  // "SyncList handle fail"
  ERR_INVALID_METHOD = 38,  // "Invalid Method"
  ERR_LIBEVENT = 39,  // "LibEvent Error"
  ERR_TASK_CANCELED = 40,  // "Task abort due to cancel"
  ERR_PUT_TASK = 41,  // "Put task fail"
  ERR_TAR = 42,  // "Tar error"
  ERR_REFUSED = 43,  // "Refused"
  ERR_GET_TMP_DIR = 44,  // "Get tmp dir fail"
  ERR_GET_TREE_ROOT = 45,  // "Get tree root fail"
  ERR_INVALID_FORMAT = 46,  // "Invalid format"
  ERR_SSL = 47,  // "SSL error"
  ERR_GET_CERTIFICATE = 48,  // "Get certificate fail"
  ERR_GET_PRIVATE_KEY = 49,  // "Get private key fail"
  ERR_PRIVATE_KEY = 50,  // "Private key fail"
  ERR_GET_CA = 51,  // "Get CA fail"
  ERR_INVALID_TREE_ID = 52,  // "Invalid Tree ID"
  ERR_HTTP_RETURN = 53,  // "Http return error"
  ERR_DISCOVER_LIMIT = 54,  // "The limit on the total number of startup discover  has been reached"
  ERR_NONEXISTENT_DISCOVER_ID = 55,  // "Nonexistent Discover ID"
  ERR_NONEXISTENT_DOWNLOAD_TASK_ID = 56,  // "Nonexistent Download task ID"
  ERR_FILE_NOENT = 57,  // "File Noent"
  ERR_VERSION_INCOMPATIBLE = 58,  // "Version Incompatible"
  ERR_INVALID_PATH = 59,  // "Invalid path"
  ERR_NOT_A_DIRECTORY = 60,  // "Not a directory"
  ERR_BACKUP_DST_EXISTS = 61,  // "Backup dst exists"
  ERR_BACKUP_SRC_EXISTS = 62,  // "Backup src exists"
  ERR_SHARE_SYNC_NOENT = 63,  // "ShareSync Noent"
  ERR_SHARE_SYNC_DISCONNECTED = 64,  // "ShareSync is disconnected"
  ERR_NOT_SYNC_CREATOR = 65,  // "Not sync creator"
  ERR_IS_SYNC_CREATOR = 66,  // "Is sync creator"
  ERR_SYNC_HAS_CREATOR = 67,  // "Sync already has creator"
  ERR_DOWNLOAD_TOO_LARGE = 68,  // "Download file is too large to store in download cache directory"
  ERR_AGAIN = 69,  // "Again"
  ERR_FILE_EXISTS = 70,  // "File Exists"
  ERR_DATA_DISK_FULL = 71,  // "The disk of the data folder is full"
};

// Number of defined codes (0 to kErrCount - 1).
constexpr int32_t kErrCount = 72;

// The fixed English text of a code; any value outside the table gives the
// text of ERR_GENERAL. The result points into a static table.
const char* ErrorString(int32_t code);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_ERROR_H_
