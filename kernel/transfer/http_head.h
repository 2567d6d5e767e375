// The data port's small HTTP subset: request and reply heads, the interfaces
// through which bodies plug in, and the fixed replies.
//
// A request is one request line, a few "Yaltor-" headers and a blank line; the
// body follows and ends where the client closes its sending direction. A reply
// is a bare status line and a blank line, followed for "GET tar" by the tar
// stream. Head lines end at LF; a CR right before it is dropped.
//
// Step operations return ERR_SUCCESS when complete, ERR_AGAIN when they need
// more input, anything else on failure.
#ifndef YT_KERNEL_TRANSFER_HTTP_HEAD_H_
#define YT_KERNEL_TRANSFER_HTTP_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/runtime/error.h"

struct bufferevent;
struct evbuffer;

namespace yt {

// Request lines as the clients write them.
extern const char kRequestLineGetTar[];     // "GET tar HTTP/1.1\r\n"
extern const char kRequestLinePutTar[];     // "PUT tar HTTP/1.1\r\n"
extern const char kRequestLineUploadTar[];  // "PUT tar/upload HTTP/1.1\r\n"

// Limits on what a peer may send in a head. Our own heads stay far below.
constexpr size_t kMaxHeadLine = 1024;  // bytes of one line, without the LF
constexpr int kMaxHeadLines = 16;      // header lines after the first line

// Appends a request head: the request line (one of the above), then
// "Yaltor-Remote-Tree-Uuid", "Yaltor-Local-Tree-Uuid" (left out when
// local_tree_uuid is empty), "Yaltor-Total-Size", "Yaltor-Total-Files",
// "Yaltor-Proof" (this device's proof of the head, kernel/message/proof.h,
// in hex; left out without a device key), then the blank line. Returns 0,
// or ERR_LIBEVENT when the buffer refuses.
err_t AppendRequestHead(evbuffer* out, const char* request_line,
                        const std::string& remote_tree_uuid,
                        const std::string& local_tree_uuid, int64_t total_size,
                        int32_t total_files);

class HttpRequestHead {
 public:
  std::string method;            // at most 4 characters
  std::string uri;               // at most 40 characters
  std::string local_tree_uuid;   // "Yaltor-Local-Tree-Uuid": the client's tree
  std::string remote_tree_uuid;  // "Yaltor-Remote-Tree-Uuid"/"Yaltor-Tree-Uuid"
  int32_t total_files = 0;
  int64_t total_size = 0;
  std::string proof;  // "Yaltor-Proof", as sent (hex)
  int32_t state = 0;  // 0 request line, 1 headers, 2 complete

  // Takes complete lines out of the input. ERR_SUCCESS once the blank line is
  // read, ERR_AGAIN for more input, ERR_HTTP_RETURN for a bad head.
  err_t Parse(bufferevent* bev);
  err_t Parse(evbuffer* in);
  // The client closed its sending direction: 0 when the head is complete,
  // else ERR_INVALID_MESSAGE.
  err_t ParseEof(bufferevent* bev);
  err_t ParseEof();

 private:
  err_t ParseLine(const std::string& line);
  int header_lines_ = 0;
};

class HttpResponseHead {
 public:
  int32_t status = 0;
  int32_t state = 0;  // 0 status line, 1 headers, 2 complete

  err_t Parse(bufferevent* bev);
  err_t Parse(evbuffer* in);
  err_t ParseEof(bufferevent* bev);
  err_t ParseEof();

 private:
  err_t ParseLine(const std::string& line);
  int header_lines_ = 0;
};

class IHttpResponseWriter {
 public:
  virtual ~IHttpResponseWriter() {}
  // Appends the status line and the blank line.
  virtual err_t WriteHead(bufferevent* bev) = 0;
  // Appends (part of) the body.
  virtual err_t WriteBody(bufferevent* bev) = 0;
};

class IHttpRequestParser {
 public:
  virtual ~IHttpRequestParser() {}
  virtual err_t Parse(bufferevent* bev) = 0;
  virtual err_t ParseEof(bufferevent* bev) = 0;
  // Bytes the parser read from the connection's socket itself, past its
  // input buffer (they count as input arriving).
  virtual uint64_t socket_bytes() const { return 0; }
  // A new reply writer owned by the caller, or null.
  virtual IHttpResponseWriter* CreateResponseWriter(HttpRequestHead* head) = 0;
};

class IHttpResponseParser {
 public:
  virtual ~IHttpResponseParser() {}
  virtual err_t Parse(bufferevent* bev) = 0;
  virtual err_t ParseEof(bufferevent* bev) = 0;
};

// "HTTP/1.1 200 OK" and the blank line; no body of its own.
class TarPutResponseWriter : public IHttpResponseWriter {
 public:
  err_t WriteHead(bufferevent* bev) override;
  err_t WriteBody(bufferevent* bev) override;
  err_t WriteHead(evbuffer* out);
};

// One of the three failure replies, without a body. A code other than 400,
// 401 and 500 is logged and answered with 500.
class ErrorResponseWriter : public IHttpResponseWriter {
 public:
  explicit ErrorResponseWriter(int32_t code) : code_(code) {}
  err_t WriteHead(bufferevent* bev) override;
  err_t WriteBody(bufferevent* bev) override;
  err_t WriteHead(evbuffer* out);
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The reply body parser of a client for any status other than 200: the body
// is ignored (drained, so a chatty server cannot stall the read).
class ErrorResponseParser : public IHttpResponseParser {
 public:
  explicit ErrorResponseParser(int32_t status);
  err_t Parse(bufferevent* bev) override;
  err_t ParseEof(bufferevent* bev) override;
};

// The HTTP status that answers a failure found while reading a request:
// 400 for ERR_INVALID_MESSAGE, 401 for ERR_HTTP_RETURN, 500 for the runtime
// failures; 0 for any other code.
int32_t HttpStatusForError(int32_t err);

// A writer for that status, owned by the caller. For a code outside the table
// "Invaild eno." is logged and the writer answers 500, so the connection still
// gets its reply.
IHttpResponseWriter* CreateErrorResponseWriter(int32_t err);

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_HTTP_HEAD_H_
