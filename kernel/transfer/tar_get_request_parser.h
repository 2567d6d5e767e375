// The body of a "GET tar" request: a serialised TarGetFileList naming the
// tree-relative paths wanted. The body ends where the client closes its
// sending direction; it is collected whole (under a cap) and parsed then.
#ifndef YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_
#define YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_

#include <cstddef>
#include <string>

#include "kernel/transfer/http_head.h"
#include "kernel/transfer/transfer.pb.h"

namespace yt {

// Largest "GET tar" body accepted, and the most paths it may name.
constexpr size_t kMaxGetBody = 64 * 1024 * 1024;
constexpr int kMaxGetFiles = 1000000;

// Makes the reply writer for a parsed list (the GET reply body is produced
// elsewhere). The writer is owned by the caller.
using TarGetResponseWriterFactory = IHttpResponseWriter* (*)(const std::string& tree_root,
                                                            const std::string& tree_uuid,
                                                            const TarGetFileList& files,
                                                            HttpRequestHead* head);

// Parses a serialised file list: false when the bytes are no TarGetFileList
// or name more than kMaxGetFiles paths. Empty bytes are a valid, empty list.
bool ParseTarGetFileList(const void* data, size_t size, TarGetFileList* files);

class TarGetRequestParser : public IHttpRequestParser {
 public:
  TarGetRequestParser(const std::string& tree_root, const std::string& tree_uuid,
                      TarGetResponseWriterFactory factory);
  ~TarGetRequestParser() override;
  TarGetRequestParser(const TarGetRequestParser&) = delete;
  TarGetRequestParser& operator=(const TarGetRequestParser&) = delete;

  // Moves the input into its own buffer: ERR_AGAIN, or ERR_INVALID_MESSAGE
  // once the body passes kMaxGetBody.
  err_t Parse(bufferevent* bev) override;
  err_t Parse(evbuffer* in);
  // Parses the whole body: 0, or ERR_INVALID_MESSAGE.
  err_t ParseEof(bufferevent* bev) override;
  err_t ParseEof(evbuffer* in);
  IHttpResponseWriter* CreateResponseWriter(HttpRequestHead* head) override;

  const TarGetFileList& files() const { return files_; }

 private:
  std::string tree_root_;
  std::string tree_uuid_;
  TarGetFileList files_;
  evbuffer* body_;
  TarGetResponseWriterFactory factory_;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_
