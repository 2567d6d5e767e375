/*
 * Checks what callers hand to the kernel and supplies small pieces for its start. Paths are tested
 * for their kind first and then brought to one normal form, while ports are tested by really
 * binding them. The rest builds endpoint strings, stores config rows, applies the discovery
 * environment and makes workers.
 */
#include "kernel/facade/kernel_util.h"

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/xsqlite.h"
#include <stdlib.h>

#include "kernel/discover/discover_server.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync_agent/sync_handler.h"
#include "kernel/sync_agent/tree_agent.h"
#include "kernel/worker/worker.h"

namespace yt {

namespace {

// Writes out only on success. Trailing slashes go, so "/a/b/" ends as "/a/b", but a lone "/"
// stays.
bool Normalised(const std::string& in, std::string* out) {
  std::string p = in;
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  if (p.find('\0') != std::string::npos || !NormalizePath(&p)) return false;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  *out = p;
  return true;
}

}  // namespace

bool CheckAbsolutePath(const char* path, std::string* out) {
  if (path == nullptr || !IsAbsolutePath(path)) return false;
  return Normalised(path, out);
}

bool CheckTreePath(const char* path, std::string* out) {
  if (path == nullptr || !IsTreeRelativePath(path)) return false;
  return Normalised(path, out);
}

// Both ends of the range are allowed: 1023 is refused, 1024 and 65535 are probed. Success tells
// only that the port was free during the probe; nothing reserves it afterwards.
err_t CheckPort(int32_t port, bool tcp) {
  if (port < 1024 || port > 65535) {
    YT_LOGE("Invalid port(%d)", port);
    return ERR_INVALID_PORT;
  }
  int bound;
  if (tcp) {
    // As the data listener binds: connections of an earlier run that linger
    // on the port (closed, in their last state) do not keep it out.
    OsTcpSocket probe("tcp://*:" + std::to_string(port));
    const int reuse = 1;
    // Has to come before Bind, since the option affects only a later bind.
    probe.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    bound = probe.Bind();
  } else {
    OsUdpSocket probe("udp://*:" + std::to_string(port));
    bound = probe.Bind();
  }
  if (bound != 0) {
    YT_LOGE("Port(%d) has been used.", port);
    return ERR_ADDRESS_IN_USE;
  }
  return ERR_SUCCESS;
}

std::string TcpEndpoint(const std::string& host, int32_t port) {
  if (host.find(':') != std::string::npos) {
    return "tcp://[" + host + "]:" + std::to_string(port);
  }
  return "tcp://" + host + ":" + std::to_string(port);
}

// An existing row of the same name is replaced, and a negative insert result means failure.
bool WriteConfigRow(const char* name, const std::string& value) {
  ContentValues v;
  v.PutString("name", name, true);
  v.PutStdString("value", value, true);
  return GetContentResolver()->Insert(ConfigUri(), v, kConflictReplace) >= 0;
}

ITreeAgent* GetKernelTreeAgent() { return GetSyncTreeAgent(); }

void ApplyDiscoverEnvironment() {
  const char* loopback = getenv("YT_DISCOVER_LOOPBACK");
  // An empty value counts as unset; any other, even "0", switches loopback on.
  if (loopback == nullptr || *loopback == '\0') return;
  DiscoverServer::Options options;
  options.broadcast_group = "127.0.0.1";
  options.allow_loopback_peers = true;
  GetDiscoverServer()->SetOptions(options);
}

Worker* NewKernelInnerWorker() { return new InnerWorker(); }
Worker* NewKernelOuterWorker() { return new OuterWorker(); }
Worker* NewKernelSyncWorker() { return NewSyncWorker(); }

}  // namespace yt
