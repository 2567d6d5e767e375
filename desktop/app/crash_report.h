// A crash leaves a short text report (signal, fault address, backtrace) in a
// private folder, never a memory image: the process holds the pass phrase.
// The next start offers the newest report it has not offered before.
#ifndef YT_DESKTOP_APP_CRASH_REPORT_H_
#define YT_DESKTOP_APP_CRASH_REPORT_H_

#include <string>

// Installs the handlers for fatal signals and switches core files off.
// folder is created 0700. false when the folder cannot be made.
bool InstallCrashHandler(const std::string& folder);
// "v1.0-YYYYmmdd-HHMMSS-<pid>-<tid>.dmp" for a local time given as seconds.
std::string CrashReportName(long long local_seconds, long pid, long tid);
// The newest report in folder whose name sorts after last_offered, or empty.
std::string NewestCrashReport(const std::string& folder, const std::string& last_offered);

#endif  // YT_DESKTOP_APP_CRASH_REPORT_H_
