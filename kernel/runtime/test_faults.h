// Faults a test puts into a running kernel through its host process, to
// reproduce what a real network or peer does at times: nothing sets them in
// a kernel the desktop runs.
#ifndef YT_KERNEL_RUNTIME_TEST_FAULTS_H_
#define YT_KERNEL_RUNTIME_TEST_FAULTS_H_

#include <cstdint>
#include <string>

namespace yt {

// For the next seconds (0: from now on no more), the rows of this device's
// trees are not given to the device device_uuid: its finds are refused, as
// when it cannot reach this device's route port or its requests are turned
// away, while this device still reads its rows and sends it files. At most
// kMaxRefusedFinders devices at once; false when the list is full.
constexpr size_t kMaxRefusedFinders = 16;
bool RefuseFindsFrom(const std::string& device_uuid, int64_t seconds);
// Whether finds of device_uuid are refused now.
bool FindsRefusedFrom(const std::string& device_uuid);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_TEST_FAULTS_H_
