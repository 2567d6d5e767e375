/*
 * Supplies ReadConfigFromSource with rows from the database, fetching the Config rows one per call
 * through a cursor that stays open between calls.
 */
#include "kernel/database/config_content.h"

#include "kernel/database/content_resolver.h"

namespace yt {

bool ContentConfigSource::ReadLocalDevice(std::string* name, std::string* uuid,
                                          int32_t* data_port, int32_t* route_port) {
  const char* cols[] = {"name", "uuid", "data_port", "route_port"};
  Selection local("%s = %d", "id", 0);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(DeviceUri(), cols, 4, &local, nullptr);
  if (!c->MoveToNext()) return false;
  // A null column text becomes an empty string, since assign must not be given a null pointer.
  const char* n = c->GetString(0);
  const char* u = c->GetString(1);
  name->assign(n != nullptr ? n : "");
  uuid->assign(u != nullptr ? u : "");
  *data_port = c->GetInt(2);
  *route_port = c->GetInt(3);
  return true;
}

bool ContentConfigSource::NextConfigRow(std::string* name, std::string* value) {
  // started_ is separate from rows_ because rows_ is null both before the query and after the last
  // row; without the flag, a call past the end would run the query again and start over.
  if (!started_) {
    const char* cols[] = {"name", "value"};
    rows_ = GetContentResolver()->QueryBySelection(ConfigUri(), cols, 2, nullptr, "name");
    started_ = true;
  }
  if (!rows_ || !rows_->MoveToNext()) {
    rows_.reset();
    return false;
  }
  const char* n = rows_->GetString(0);
  const char* v = rows_->GetString(1);
  name->assign(n != nullptr ? n : "");
  value->assign(v != nullptr ? v : "");
  return true;
}

err_t ReadConfigFromContent() {
  ContentConfigSource source;
  return ReadConfigFromSource(&source);
}

}  // namespace yt
