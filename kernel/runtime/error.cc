/*
 * Turns a kernel error code into its fixed English text by using the code itself as the index into
 * one static table, after a range check that sends unknown numbers to the general text.
 */
#include "kernel/runtime/error.h"

namespace yt {

namespace {

// The position is the code, so the entries must stand in the order of err_t: "Zmq error" is the
// eighteenth entry because ERR_ZMQ is 17. A new code needs its text here and a larger kErrCount;
// with the count raised alone, the last slot would be a null pointer, while one text too many does
// not compile.
const char* const kErrorTexts[kErrCount] = {
    "Success",
    "Kernel have not startup",
    "General error",
    "Read config fail",
    "Existing Device",
    "Nonexistent Device",
    "Existing Sync",
    "Nonexistent Sync",
    "Existing Tree",
    "Nonexistent Tree",
    "Nested Tree",
    "Nonexistent Directory",
    "Existing Favourite",
    "Nonexistent Favourite",
    "Existing SyncList",
    "Nonexistent SyncList",
    "SyncDir mismatch",
    "Zmq error",
    "Receive message timeout",
    "New fail",
    "Encrypt or decrypt fail",
    "Bad path",
    "OS IO error",
    "Os Socket error",
    "Os Thread error",
    "Os Timer error",
    "Os Event error",
    "Invalid Message",
    "Permission Deny",
    "Content handle error",
    "Sqlite error",
    "Address already in use",
    "Invalid port",
    "Invalid SyncBlob",
    "Invalid uuid",
    "Untrusted",
    "Monitor handle fail",
    "SyncList handle fail",
    "Invalid Method",
    "LibEvent Error",
    "Task abort due to cancel",
    "Put task fail",
    "Tar error",
    "Refused",
    "Get tmp dir fail",
    "Get tree root fail",
    "Invalid format",
    "SSL error",
    "Get certificate fail",
    "Get private key fail",
    "Private key fail",
    "Get CA fail",
    "Invalid Tree ID",
    "Http return error",
    "The limit on the total number of startup discover  has been reached",
    "Nonexistent Discover ID",
    "Nonexistent Download task ID",
    "File Noent",
    "Version Incompatible",
    "Invalid path",
    "Not a directory",
    "Backup dst exists",
    "Backup src exists",
    "ShareSync Noent",
    "ShareSync is disconnected",
    "Not sync creator",
    "Is sync creator",
    "Sync already has creator",
    "Download file is too large to store in download cache directory",
    "Again",
    "File Exists",
    "The disk of the data folder is full",
};

}  // namespace

const char* ErrorString(int32_t code) {
  // kErrCount itself is already outside: 71 gives the last text, 72 and -1 give "General error".
  if (code < 0 || code >= kErrCount) return kErrorTexts[ERR_GENERAL];
  return kErrorTexts[code];
}

}  // namespace yt
