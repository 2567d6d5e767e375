// The firewall rule check made at start. This system offers no firewall
// interface a user program may query or change, so the check always reports
// that it cannot ask, which the start takes as nothing to do.
#ifndef YT_DESKTOP_APP_FIREWALL_H_
#define YT_DESKTOP_APP_FIREWALL_H_

#include <cstdint>
#include <memory>
#include <string>

// Result codes: negative failure, 0 success, 2 nothing done.
constexpr int32_t kFirewallUnavailable = static_cast<int32_t>(0x8004E025u);

class IFirewallUtil {
 public:
  virtual ~IFirewallUtil() {}
  virtual int32_t IsFirewallOn(bool* on) = 0;
  virtual int32_t AllowApplication(const std::string& path, const std::string& name,
                                   const std::string& description) = 0;
};

// Chooses an implementation; none exists here.
class CFirewallUtil : public IFirewallUtil {
 public:
  CFirewallUtil();
  explicit CFirewallUtil(std::unique_ptr<IFirewallUtil> impl);
  int32_t IsFirewallOn(bool* on) override;
  int32_t AllowApplication(const std::string& path, const std::string& name,
                           const std::string& description) override;

 private:
  std::unique_ptr<IFirewallUtil> impl_;
};

// 1 when nothing stands in the way (or nothing can be known), 0 when the
// firewall is on and the rule could not be added.
int EnsureFirewallRule(IFirewallUtil* util, const std::string& executable);

#endif  // YT_DESKTOP_APP_FIREWALL_H_
