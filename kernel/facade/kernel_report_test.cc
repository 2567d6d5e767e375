// The kernel's two report servers: off unless a host is stored, and with a
// statistics host the start-up report reaches it.
#include <string>

#include "kernel/database/test_support.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/runtime/test_http_server.h"
#include "kernel/report/report_data_server.h"
#include "kernel/report/ui_event_server.h"

namespace yt {
namespace kernel_test {
namespace {

// Runs the kernel twice over one data folder. The first run has no host stored and leaves both
// servers unarmed. With the kernel stopped, both hosts are written straight into its database, so
// the second Startup arms the servers and a start report reaches the local HTTP server. Shutdown
// disarms them again.
TEST_F(KernelTest, ReportsGoOnlyWhereAStoredHostPoints) {
  ASSERT_EQ(ERR_SUCCESS, Start());
  EXPECT_FALSE(GetReportDataServer()->armed());
  EXPECT_FALSE(GetUiEventServer()->armed());
  const std::string uuid = kernel_->GetDeviceUuid();
  kernel_->Shutdown();

  TestHttpServer http;
  // The report's path ends in the device uuid, which is why it was read during the first run.
  http.Set("/stat/" + uuid, 200, "ok");
  const std::string db = data_ + "/Database/Yaltor.db";
  ASSERT_TRUE(testing_support::RawExec(
      db, "INSERT INTO Config (name, value) VALUES ('statistic_host', '127.0.0.1:" +
              std::to_string(http.port()) + "'), ('ui_event_host', '127.0.0.1:" +
              std::to_string(http.port()) + "')"));
  // Set before Startup, so that the wait below does not sit out the usual delay.
  GetReportDataServer()->set_start_delay_ms(0);
  ASSERT_EQ(ERR_SUCCESS, kernel_->Startup(data_.c_str(), -1, nullptr, nullptr));
  EXPECT_TRUE(GetReportDataServer()->armed());
  EXPECT_TRUE(GetUiEventServer()->armed());
  ASSERT_TRUE(http.WaitForRequests(1));
  TestHttpServer::Request start = http.FullRequests()[0];
  EXPECT_EQ("/stat/" + uuid, start.target);
  EXPECT_NE(std::string::npos, start.body.find("\"device_uuid\":\"" + uuid + "\""));
  EXPECT_NE(std::string::npos, start.body.find("\"event\":\"1\""));
  kernel_->Shutdown();
  EXPECT_FALSE(GetReportDataServer()->armed());
  EXPECT_FALSE(GetUiEventServer()->armed());
  // The server object outlives this kernel run, so the zero delay would carry over into later
  // tests.
  GetReportDataServer()->set_start_delay_ms(ReportDataServer::kStartDelayMs);
}

}  // namespace
}  // namespace kernel_test
}  // namespace yt
