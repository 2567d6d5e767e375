// Small helpers of the kernel's operations: path and port checks, endpoint
// texts, and the workers with the handlers each kind serves.
#ifndef YT_KERNEL_FACADE_KERNEL_UTIL_H_
#define YT_KERNEL_FACADE_KERNEL_UTIL_H_

#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class ITreeAgent;
class Worker;

// An absolute path that normalises; *out gets the normalised form (without
// a trailing '/', except for "/" itself).
bool CheckAbsolutePath(const char* path, std::string* out);
// A path inside a tree: not empty, starting with '/' or '\', normalising.
bool CheckTreePath(const char* path, std::string* out);
// 32 (logged "Invalid port(%d)") outside 1024..65535; 31 (logged "Port(%d)
// has been used.") when a socket of that kind cannot be bound on it now.
err_t CheckPort(int32_t port, bool tcp);
// "tcp://host:port", an IPv6 host in brackets.
std::string TcpEndpoint(const std::string& host, int32_t port);
// Writes one Config row (replacing it); false on failure.
bool WriteConfigRow(const char* name, const std::string& value);

// With YT_DISCOVER_LOOPBACK set in the environment (test runs of whole
// programs), discovery broadcasts to 127.0.0.1 only and accepts loopback
// peers; otherwise the discovery settings stay as they are.
void ApplyDiscoverEnvironment();
// The tree agent the data-port service works with.
ITreeAgent* GetKernelTreeAgent();
// Workers with every handler of their kind.
Worker* NewKernelInnerWorker();
Worker* NewKernelOuterWorker();
Worker* NewKernelSyncWorker();

}  // namespace yt

#endif  // YT_KERNEL_FACADE_KERNEL_UTIL_H_
