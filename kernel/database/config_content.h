// Loading the kernel's durable configuration from the main database.
#ifndef YT_KERNEL_DATABASE_CONFIG_CONTENT_H_
#define YT_KERNEL_DATABASE_CONFIG_CONTENT_H_

#include <memory>
#include <string>

#include "kernel/database/content_values.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/error.h"

namespace yt {

// Reads the local device's row (id 0) and the Config rows through the
// content resolver.
class ContentConfigSource : public IConfigSource {
 public:
  bool ReadLocalDevice(std::string* name, std::string* uuid, int32_t* data_port,
                       int32_t* route_port) override;
  bool NextConfigRow(std::string* name, std::string* value) override;

 private:
  std::unique_ptr<ICursor2> rows_;
  bool started_ = false;
};

// Loads the configuration from the main database (the content framework must
// be set up): 0, or ERR_READ_CONFIG when the local device row is missing.
err_t ReadConfigFromContent();

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_CONFIG_CONTENT_H_
