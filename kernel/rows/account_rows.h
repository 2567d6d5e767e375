// Settings written to the main database first and, only when that worked,
// to the in-memory configuration; and the reset of the main database before
// a first initialisation.
#ifndef YT_KERNEL_ROWS_ACCOUNT_ROWS_H_
#define YT_KERNEL_ROWS_ACCOUNT_ROWS_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

err_t SaveDiscoverPort(int32_t port);
err_t SaveRoutePort(int32_t port);
err_t SaveDataPort(int32_t port);
// Stores the account name under "username" and the SHA-1 of the pass phrase
// under "passwd", then sets both in the configuration. Neither is logged.
err_t SaveAccount(const std::string& name, const std::string& passwd);
err_t SaveBackupRoot(const std::string& root);
err_t SaveTreeRootPrefix(const std::string& prefix);
err_t SaveDeviceName(const std::string& name);
// Removes every tree database, empties the main database and creates the
// local device (id 0) and placeholder device (id -1) rows again. The local
// device is named after the computer's host name.
err_t ClearDatabase();
// The same with the host name given. A name that cannot name this device's
// backup folder (empty, "." or "..", or holding a slash or a control
// character) is replaced by "localhost", so the reset never stops halfway.
err_t ClearDatabaseWithHostName(const std::string& host_name);

}  // namespace yt

#endif  // YT_KERNEL_ROWS_ACCOUNT_ROWS_H_
