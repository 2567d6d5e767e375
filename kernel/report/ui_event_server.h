// The user-interface-event report: every hour the events collected since the
// last report go to the maker's user-interface-event server as one JSON list.
// Nothing in the system adds events yet, so an hourly run finds the list
// empty and sends nothing. The report goes only where the "ui_event_host"
// setting points; while it is empty (the default) no timer is armed.
#ifndef YT_KERNEL_REPORT_UI_EVENT_SERVER_H_
#define YT_KERNEL_REPORT_UI_EVENT_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/runtime/libevent_base.h"
#include "kernel/runtime/libevent_event.h"
#include "kernel/runtime/os_lock.h"
#include "kernel/report/report_sender.h"

namespace yt {

struct UiEvent {
  std::string event;
  int64_t time = 0;  // seconds since 1970
};

class UiEventServer : public ILibEventVirtualServer, public ITimerEventDelegate {
 public:
  static constexpr int kReportIntervalMs = 3600000;
  // Events kept for a later report at most; the oldest go first.
  static constexpr size_t kMaxEvents = 1000;

  UiEventServer() : sender_("UiEventReport") {}
  ~UiEventServer() override;

  // With a host: arms the hourly timer (no report at start). 0.
  int Startup(ILibEventBase* base) override;
  // Drops the timer and gives up a report under way, whose events are kept.
  int Shutdown(ILibEventBase* base) override;
  void OnTimer(TimerEvent* timer) override;

  // One report now, on the loop thread: the events collected so far. They
  // are dropped once the server answers "200" with "success" as the first
  // line of its body; otherwise they go back in front of those collected
  // meanwhile, for the next report.
  void Report();

  // Any thread.
  void AddEvent(const std::string& event, int64_t time);
  // The events not yet sent, oldest first.
  std::vector<UiEvent> PendingEvents();
  bool sending() const { return sender_.busy(); }
  bool armed() const { return timer_ != nullptr; }
  // Reports handed to the network so far.
  int reports_sent() const { return reports_sent_.load(); }

 private:
  void OnReply(int result, long status, const std::string& reply);
  void Trim();

  std::unique_ptr<TimerEvent> timer_;
  OsMutex lock_;  // guards both lists
  std::vector<UiEvent> report_cache_;
  std::vector<UiEvent> sending_;
  ReportSender sender_;
  std::atomic<int> reports_sent_{0};
};

// The process-wide server the kernel registers on the first event loop.
UiEventServer* GetUiEventServer();

}  // namespace yt

#endif  // YT_KERNEL_REPORT_UI_EVENT_SERVER_H_
