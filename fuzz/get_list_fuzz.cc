// The "GET tar" file list as it arrives from a peer: the list that reads its
// paths one at a time from the bytes must accept exactly what the full parse
// accepts and yield the same paths in the same order, and must never hold
// more than the bytes it was given.
#include <event2/buffer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/transfer/tar_get_request_parser.h"
#include "kernel/proto/transfer.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yt::TarGetFileList whole;
  bool parsed = yt::ParseTarGetFileList(data, size, &whole);

  evbuffer* in = evbuffer_new();
  if (in == nullptr) return 0;
  evbuffer_add(in, data, size);
  {
    yt::TarGetPathList list;
    yt::err_t rc = list.Append(in);
    if (rc == yt::ERR_AGAIN) rc = list.Finish();
    if (size > 0 && size <= yt::kMaxGetBody && yt::GetBodyBytesInUse() != size) abort();
    if ((rc == yt::ERR_SUCCESS) != parsed) abort();
    if (parsed) {
      if (list.count() != whole.relative_paths_size()) abort();
      std::string path;
      int i = 0;
      while (list.Next(&path)) {
        if (i >= whole.relative_paths_size() || path != whole.relative_paths(i)) abort();
        ++i;
      }
      if (i != whole.relative_paths_size() || list.Next(&path)) abort();
    }
  }
  if (yt::GetBodyBytesInUse() != 0) abort();
  evbuffer_free(in);
  return 0;
}
