// Arbitrary bytes as a header frame and as the larger bodies peers send:
// the parse must never crash, and whatever parses must serialise and parse
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/proto/peer_input.h"
#include "kernel/proto/wire.h"
#include "kernel/proto/transfer.pb.h"

namespace {

template <typename T>
void Check(const uint8_t* data, size_t size) {
  T msg;
  if (!yt::ParseMsg(data, size, &msg)) return;
  std::string once, twice;
  if (!yt::SerializeMsg(msg, &once)) abort();
  T back;
  if (!yt::ParseMsg(once, &back)) abort();
  if (!yt::SerializeMsg(back, &twice) || once != twice) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check<yt::MsgHead>(data, size);
  Check<yt::MsgError>(data, size);
  Check<yt::MsgFindResponse>(data, size);
  Check<yt::MsgPushDeviceInfoRequest>(data, size);
  Check<yt::MsgPushSyncMeta>(data, size);
  Check<yt::MsgFilterPushSyncMetaRequest>(data, size);
  Check<yt::MsgMonitorReportEventRequest>(data, size);
  Check<yt::TarGetFileList>(data, size);

  yt::MsgPushDeviceInfoRequest push;
  if (yt::ParseMsg(data, size, &push)) yt::HasValidUuids(push.device());
  yt::MsgFindResponse find;
  if (yt::ParseMsg(data, size, &find)) yt::HasValidUuids(find.remote_meta());
  return 0;
}
