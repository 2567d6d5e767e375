// A kernel started through the facade in a temporary home folder, with
// discovery kept on the loopback interface, and a log sink the tests read.
#ifndef YT_KERNEL_FACADE_KERNEL_TEST_SUPPORT_H_
#define YT_KERNEL_FACADE_KERNEL_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/discover/discover_server.h"
#include "kernel/facade/kernel.h"
#include "kernel/facade/kernel_util.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"

namespace yt {
namespace kernel_test {

class LogSink : public ILogger {
 public:
  void Log(int level, const char*, int, const char*, uint32_t, const char* text,
           int len) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(std::to_string(level) + " " + std::string(text, len));
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A port no socket of that kind holds now, from the dynamic range.
inline int32_t FreePort(bool tcp) {
  for (int i = 0; i < 200; ++i) {
    int32_t port = 20000 + static_cast<int32_t>(random() % 30000);
    int bound;
    if (tcp) {
      OsTcpSocket probe("tcp://*:" + std::to_string(port));
      bound = probe.Bind();
    } else {
      OsUdpSocket probe("udp://*:" + std::to_string(port));
      bound = probe.Bind();
    }
    if (bound == 0) return port;
  }
  return -1;
}

// Discovery of a test kernel broadcasts to itself on 127.0.0.1 only.
inline void KeepDiscoveryLocal() {
  DiscoverServer::Options options;
  options.broadcast_group = "127.0.0.1";
  options.allow_loopback_peers = true;
  GetDiscoverServer()->SetOptions(options);
}

// The account name the desktop stores: the user's sync pass phrase.
constexpr char kPassphrase[] = "s3cret-Pass-Phrase";

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srandom(static_cast<unsigned>(getpid()));
    SetLogger(&log_);
    KeepDiscoveryLocal();
    char tmpl[] = "/tmp/yt_kernel_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    home_ = tmpl;
    data_ = home_ + "/.data";
    backup_ = home_ + "/Backups";
    ASSERT_EQ(0, mkdir(backup_.c_str(), 0700));
    kernel_ = YaltorKernel::GetInstance();
  }
  void TearDown() override {
    if (kernel_->started()) kernel_->Shutdown();
    SetLogger(nullptr);
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // Initialize (once per test) and Startup on a free discover port.
  err_t Start() {
    if (!initialized_) {
      err_t ret = kernel_->Initialize(data_.c_str(), kPassphrase, "", backup_.c_str());
      if (ret != ERR_SUCCESS) return ret;
      initialized_ = true;
    }
    discover_port_ = FreePort(false);
    err_t ret = kernel_->Startup(data_.c_str(), discover_port_, nullptr, nullptr);
    // Devices of the account join without a user to say yes.
    if (ret == ERR_SUCCESS) ret = kernel_->SetConfirmNewDevices(false);
    return ret;
  }
  std::string MakeDir(const std::string& name) {
    std::string dir = home_ + "/" + name;
    EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
    return dir;
  }

  LogSink log_;
  YaltorKernel* kernel_ = nullptr;
  // The test's folder: the trees and the backup root lie in it, beside the
  // kernel's data folder (a tree is never inside that).
  std::string home_;
  std::string data_;
  std::string backup_;
  int32_t discover_port_ = -1;
  bool initialized_ = false;
};

}  // namespace kernel_test
}  // namespace yt

#endif  // YT_KERNEL_FACADE_KERNEL_TEST_SUPPORT_H_
