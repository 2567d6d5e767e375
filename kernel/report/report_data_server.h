// The statistics report: when the first event loop starts and then every hour
// this device tells the maker's statistics server which syncs and backups it
// holds and how many files of which total size each of its own trees has.
// The report goes only where the "statistic_host" setting points; while it
// is empty (the default) no timer is armed and nothing is ever sent.
#ifndef YT_KERNEL_REPORT_REPORT_DATA_SERVER_H_
#define YT_KERNEL_REPORT_REPORT_DATA_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/values/records.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/report/report_sender.h"

namespace yt {

// The version the reports name.
extern const char kReportVersionText[];  // "1.8.1"

class IReportDataSource {
 public:
  virtual ~IReportDataSource() {}
  // The report's JSON text for the event ("start", "period", "stop"): 0 on
  // success.
  virtual int32_t GetStatisticData(const std::string& event, std::string* json) = 0;
};

// Builds the report from the query cache's sync and backup lists and the
// tree databases.
class StatisticDataSource : public IReportDataSource {
 public:
  int32_t GetStatisticData(const std::string& event, std::string* json) override;
};

// The report's JSON text for these lists: every sync with the file count and
// total size of each of its local trees, every backup of a local source
// tree with its targets. Numbers are written as JSON strings.
std::string BuildStatisticJson(const std::string& device_uuid, const std::string& event,
                               const std::vector<SyncInfo>& syncs,
                               const std::vector<BackupInfo>& backups);

class ReportDataServer : public ILibEventVirtualServer, public ITimerEventDelegate {
 public:
  static constexpr int kReportIntervalMs = 3600000;
  // The "start" report waits this long, so the kernel has opened its tree
  // databases by then.
  static constexpr int kStartDelayMs = 10000;

  ReportDataServer() : sender_("Report") {}
  ~ReportDataServer() override;

  // With a statistics host: arms the hourly timer and posts the "start"
  // report (after the start delay). Without one: nothing. 0.
  int Startup(ILibEventBase* base) override;
  // Drops the timer and gives up a report under way. 0.
  int Shutdown(ILibEventBase* base) override;
  void OnTimer(TimerEvent* timer) override;

  // One report now, on the loop thread. Nothing without a host.
  void Report(const std::string& event);

  // Before Startup: the source of the report's text (StatisticDataSource
  // unless set).
  void SetDataSource(std::shared_ptr<IReportDataSource> source) { source_ = std::move(source); }
  void set_start_delay_ms(int ms) { start_delay_ms_ = ms; }
  // Whether a report is on its way.
  bool sending() const { return sender_.busy(); }
  bool armed() const { return timer_ != nullptr; }
  // Reports handed to the network so far.
  int reports_sent() const { return reports_sent_.load(); }

 private:
  std::unique_ptr<TimerEvent> timer_;
  std::shared_ptr<IReportDataSource> source_;
  int start_delay_ms_ = kStartDelayMs;
  ReportSender sender_;
  std::atomic<int> reports_sent_{0};
};

// The process-wide server the kernel registers on the first event loop.
ReportDataServer* GetReportDataServer();

}  // namespace yt

#endif  // YT_KERNEL_REPORT_REPORT_DATA_SERVER_H_
