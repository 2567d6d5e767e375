// Splits an address text "scheme://host:port" into its pieces.
#ifndef YT_KERNEL_DISCOVER_URL_PARSER_H_
#define YT_KERNEL_DISCOVER_URL_PARSER_H_

#include <cstdint>
#include <string>

namespace yt {

// The scheme is the text before the first "://" (empty without one); the host
// runs from after it up to the last ':' of the text; the port text is what
// follows that ':'. The port number is the port text's leading decimal number,
// 0 when it has none or it does not fit 0..65535. Without a ':' after the
// scheme the host is the whole rest and the port text is empty.
class UrlParser {
 public:
  explicit UrlParser(const std::string& url);

  const std::string& GetUrl() const { return url_; }
  const std::string& GetScheme() const { return scheme_; }
  const std::string& GetHost() const { return host_; }
  const std::string& GetPortText() const { return port_text_; }
  int32_t GetPort() const { return port_; }

 private:
  std::string url_;
  std::string scheme_;
  std::string host_;
  std::string port_text_;
  int32_t port_ = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_DISCOVER_URL_PARSER_H_
