// The body of a "GET tar" request: a serialised TarGetFileList naming the
// tree-relative paths wanted. The body ends where the client closes its
// sending direction; it is collected whole (under a cap) and checked then.
// The paths are not unpacked: the reply reads them one at a time from the
// bytes as it goes, so a list of a million paths costs its own size only.
#ifndef YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_
#define YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "kernel/transfer/http_head.h"
#include "kernel/proto/transfer.pb.h"

namespace yt {

// Largest "GET tar" body one connection may send, the most paths it may
// name, and the most bytes of such bodies all connections together may hold
// (received or being answered); a body that would pass the last is refused
// with 500 and the client tries again later.
constexpr size_t kMaxGetBody = 16 * 1024 * 1024;
constexpr int kMaxGetFiles = 1000000;
constexpr size_t kMaxGetBodiesTotal = 64 * 1024 * 1024;

// Bytes of GET bodies held at the moment, process-wide.
size_t GetBodyBytesInUse();

// The paths of one GET body, read lazily from its bytes. Holds its share of
// the process-wide budget until destroyed.
class TarGetPathList {
 public:
  TarGetPathList();
  ~TarGetPathList();
  TarGetPathList(const TarGetPathList&) = delete;
  TarGetPathList& operator=(const TarGetPathList&) = delete;

  // Moves everything from in into the list: ERR_AGAIN, ERR_INVALID_MESSAGE
  // once the body passes kMaxGetBody, ERR_NEW when the process-wide budget
  // has no room for it.
  err_t Append(evbuffer* in);
  // Checks the whole body: 0, or ERR_INVALID_MESSAGE when it is no file
  // list or names more than kMaxGetFiles paths.
  err_t Finish();

  // After Finish: the number of paths, and the next one in list order
  // (false after the last).
  int count() const { return count_; }
  bool Next(std::string* path);

 private:
  // Empties the list and gives its share of the budget back.
  void Drop();

  evbuffer* body_;
  size_t reserved_ = 0;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  int count_ = 0;
};

// Makes the reply writer for a checked list (the GET reply body is produced
// elsewhere). The writer is owned by the caller and takes the list.
using TarGetResponseWriterFactory = IHttpResponseWriter* (*)(const std::string& tree_root,
                                                            const std::string& tree_uuid,
                                                            std::unique_ptr<TarGetPathList> paths,
                                                            HttpRequestHead* head);

// Parses a serialised file list whole: false when the bytes are no
// TarGetFileList or name more than kMaxGetFiles paths. Empty bytes are a
// valid, empty list.
bool ParseTarGetFileList(const void* data, size_t size, TarGetFileList* files);

class TarGetRequestParser : public IHttpRequestParser {
 public:
  TarGetRequestParser(const std::string& tree_root, const std::string& tree_uuid,
                      TarGetResponseWriterFactory factory);
  ~TarGetRequestParser() override;
  TarGetRequestParser(const TarGetRequestParser&) = delete;
  TarGetRequestParser& operator=(const TarGetRequestParser&) = delete;

  // Moves the input into the list: ERR_AGAIN, or the failure of Append.
  err_t Parse(bufferevent* bev) override;
  err_t Parse(evbuffer* in);
  // Checks the whole body: 0, or ERR_INVALID_MESSAGE.
  err_t ParseEof(bufferevent* bev) override;
  err_t ParseEof(evbuffer* in);
  // Hands the list to the factory's writer.
  IHttpResponseWriter* CreateResponseWriter(HttpRequestHead* head) override;

  // The list until a writer took it (then null).
  TarGetPathList* paths() { return paths_.get(); }
  std::unique_ptr<TarGetPathList> TakePaths() { return std::move(paths_); }

 private:
  std::string tree_root_;
  std::string tree_uuid_;
  std::unique_ptr<TarGetPathList> paths_;
  TarGetResponseWriterFactory factory_;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_GET_REQUEST_PARSER_H_
