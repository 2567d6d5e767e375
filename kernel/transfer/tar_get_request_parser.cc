#include "kernel/transfer/tar_get_request_parser.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "kernel/runtime/log.h"

namespace yt {

namespace {

// Counts the path records before anything is allocated for them; false
// when the bytes are malformed or name too many paths.
bool CountPaths(const void* data, size_t size) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data),
                                            static_cast<int>(size));
  int count = 0;
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(size);
    if (WireFormatLite::GetTagFieldNumber(tag) == 1 && ++count > kMaxGetFiles) return false;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

}  // namespace

bool ParseTarGetFileList(const void* data, size_t size, TarGetFileList* files) {
  files->Clear();
  if (size > kMaxGetBody || !CountPaths(data, size)) return false;
  return files->ParseFromArray(data, static_cast<int>(size));
}

TarGetRequestParser::TarGetRequestParser(const std::string& tree_root,
                                         const std::string& tree_uuid,
                                         TarGetResponseWriterFactory factory)
    : tree_root_(tree_root), tree_uuid_(tree_uuid), body_(evbuffer_new()), factory_(factory) {}

TarGetRequestParser::~TarGetRequestParser() {
  if (body_ != nullptr) evbuffer_free(body_);
}

err_t TarGetRequestParser::Parse(bufferevent* bev) { return Parse(bufferevent_get_input(bev)); }

err_t TarGetRequestParser::Parse(evbuffer* in) {
  if (body_ == nullptr) return ERR_NEW;
  if (evbuffer_get_length(body_) + evbuffer_get_length(in) > kMaxGetBody) {
    YT_LOGE("TarGetFileList larger than %zu bytes", kMaxGetBody);
    return ERR_INVALID_MESSAGE;
  }
  if (evbuffer_add_buffer(body_, in) != 0) return ERR_LIBEVENT;
  return ERR_AGAIN;
}

err_t TarGetRequestParser::ParseEof(bufferevent* bev) {
  return ParseEof(bufferevent_get_input(bev));
}

err_t TarGetRequestParser::ParseEof(evbuffer* in) {
  err_t r = Parse(in);
  if (r != ERR_AGAIN) return r;
  size_t len = evbuffer_get_length(body_);
  const unsigned char* data = evbuffer_pullup(body_, -1);
  if ((len > 0 && data == nullptr) || !ParseTarGetFileList(data, len, &files_)) {
    YT_LOGE("Failed to Parse TarGetFileList");
    return ERR_INVALID_MESSAGE;
  }
  return ERR_SUCCESS;
}

IHttpResponseWriter* TarGetRequestParser::CreateResponseWriter(HttpRequestHead* head) {
  if (factory_ == nullptr) return nullptr;
  return factory_(tree_root_, tree_uuid_, files_, head);
}

}  // namespace yt
