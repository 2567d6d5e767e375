/*
 * Gathers events in report_cache_ and posts them as one JSON list when the timer fires or Report
 * is called directly. A report moves the whole cache into sending_, and OnReply then either drops
 * that batch or puts it back. Both lists are touched only under lock_, while the post is made
 * outside it because OnReply takes the same lock.
 */
#include "kernel/report/ui_event_server.h"

#include "kernel/runtime/config.h"
#include "kernel/runtime/http_client.h"
#include "kernel/runtime/log.h"
#include "kernel/report/report_data_server.h"

namespace yt {

namespace {

// How this build names its platform to the server.
const char kPlatformText[] = "Linux";

}  // namespace

// The posted callback holds a raw this and uses the lock and the lists, so the sender is stopped
// before any member is destroyed.
UiEventServer::~UiEventServer() { sender_.Stop(); }

int UiEventServer::Startup(ILibEventBase* base) {
  if (Config::GetUiEventHost().empty()) {
    YT_LOGI("user-interface event report disabled");
    return 0;
  }
  timer_.reset(new TimerEvent(this, true));
  if (timer_->Add(base, kReportIntervalMs) != 0) YT_LOGE("Add report timer fail");
  return 0;
}

int UiEventServer::Shutdown(ILibEventBase* base) {
  timer_.reset();
  sender_.Stop();
  return 0;
}

void UiEventServer::OnTimer(TimerEvent* timer) { Report(); }

void UiEventServer::Report() {
  std::string url = ReportUrl(Config::GetUiEventHost(), "/v1/events/" + Config::GetDeviceUuid() +
                                                            "/" + kPlatformText + "/" +
                                                            kReportVersionText);
  if (url.empty()) return;
  // sending_ still belongs to the report under way; a swap now would hand its events back to the
  // cache.
  if (sender_.busy()) {
    YT_LOGW("The report before is still under way; this one is not sent");
    return;
  }
  std::string json = "[";
  {
    MutexAuto hold(&lock_);
    if (report_cache_.empty()) {
      YT_LOGI("report_cache_ empty");
      return;
    }
    sending_.swap(report_cache_);
    for (size_t i = 0; i < sending_.size(); ++i) {
      if (i > 0) json += ", ";
      json += "{\"event\":\"" + JsonEscape(sending_[i].event) + "\", \"time\":\"" +
              std::to_string(sending_[i].time) + "\"}";
    }
  }
  json += "]";
  bool posted = sender_.Post(url, json, [this](int result, long status, const std::string& reply) {
    OnReply(result, status, reply);
  });
  if (posted) {
    ++reports_sent_;
  } else {
    // Treated like a lost reply, so the batch returns to the cache and sending_ is emptied.
    OnReply(kHttpNoReply, 0, std::string());
  }
}

void UiEventServer::OnReply(int result, long status, const std::string& reply) {
  // With no newline, find gives npos and the whole reply is taken; "success\r\nok" ends up as
  // "success".
  std::string first_line = reply.substr(0, reply.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  bool success = result == kHttpOk && status == 200 && first_line == "success";
  if (result != kHttpOk) YT_LOGE("Got an error on the connection: %s", "no reply");
  MutexAuto hold(&lock_);
  if (!success) {
    // Kept for the next report, in front of what came meanwhile.
    sending_.insert(sending_.end(), report_cache_.begin(), report_cache_.end());
    report_cache_.swap(sending_);
    // 600 unsent events and 500 new ones make 1100, so the 100 oldest of the unsent batch go.
    Trim();
  }
  // After a failure the swap has left here only the newer events, already copied into the cache,
  // so nothing is lost.
  sending_.clear();
  YT_LOGI("Connection closed.");
}

void UiEventServer::AddEvent(const std::string& event, int64_t time) {
  MutexAuto hold(&lock_);
  report_cache_.push_back(UiEvent{event, time});
  Trim();
}

// A batch under way sits in sending_ and is not part of this copy.
std::vector<UiEvent> UiEventServer::PendingEvents() {
  MutexAuto hold(&lock_);
  return report_cache_;
}

// Under the lock.
void UiEventServer::Trim() {
  if (report_cache_.size() > kMaxEvents) {
    report_cache_.erase(report_cache_.begin(),
                        report_cache_.begin() + (report_cache_.size() - kMaxEvents));
  }
}

UiEventServer* GetUiEventServer() {
  static UiEventServer* server = new UiEventServer();
  return server;
}

}  // namespace yt
