/*
 * Passes firewall queries to an optional implementation and asks for a program's rule only when
 * the firewall is reported on.
 */
#include "desktop/app/firewall.h"

#include <sys/stat.h>

CFirewallUtil::CFirewallUtil() = default;

CFirewallUtil::CFirewallUtil(std::unique_ptr<IFirewallUtil> impl) : impl_(std::move(impl)) {}

int32_t CFirewallUtil::IsFirewallOn(bool* on) {
  if (!impl_) return kFirewallUnavailable;
  return impl_->IsFirewallOn(on);
}

int32_t CFirewallUtil::AllowApplication(const std::string& path, const std::string& name,
                                        const std::string& description) {
  struct stat st;
  // Checked before the implementation: a missing path or a directory gives 2, which
  // EnsureFirewallRule counts as no failure.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 2;
  if (!impl_) return kFirewallUnavailable;
  return impl_->AllowApplication(path, name, description);
}

int EnsureFirewallRule(IFirewallUtil* util, const std::string& executable) {
  bool on = false;
  // A failed query, as from a CFirewallUtil without implementation, ends here with 1.
  if (!util || util->IsFirewallOn(&on) < 0) return 1;
  if (!on) return 1;
  return util->AllowApplication(executable, "雅拓", "雅拓服务") < 0 ? 0 : 1;
}
