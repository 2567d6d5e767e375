/*
 * Writes and reads the small HTTP-like heads that open a tar transfer and its reply, on libevent
 * buffers. Both head parsers take whole lines out of the input and move state from 0 (first line)
 * to 1 (header lines) to 2 (empty line seen); ERR_AGAIN from Parse asks for more input, and
 * parsing resumes where it stopped. Bytes after the empty line stay in the buffer for the body
 * parser. The request writer adds a proof made over the same values the other side will read from
 * the head. The rest turns error codes into bodiless replies and discards the content of error
 * replies.
 */
#include "kernel/transfer/http_head.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cinttypes>
#include <cstring>

#include "kernel/message/proof.h"
#include "kernel/rows/tree_rows.h"
#include "kernel/values/device.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"

namespace yt {

// AppendRequestHead cuts the method and uri out of these at the two spaces, so both spaces must
// stay.
const char kRequestLineGetTar[] = "GET tar HTTP/1.1\r\n";
const char kRequestLinePutTar[] = "PUT tar HTTP/1.1\r\n";
const char kRequestLineUploadTar[] = "PUT tar/upload HTTP/1.1\r\n";

namespace {

// The request parser reads at most 30 characters of a name, so a longer one here would never be
// recognised.
const char kHeaderRemoteTree[] = "Yaltor-Remote-Tree-Uuid";
const char kHeaderTree[] = "Yaltor-Tree-Uuid";
const char kHeaderLocalTree[] = "Yaltor-Local-Tree-Uuid";
const char kHeaderTotalSize[] = "Yaltor-Total-Size";
const char kHeaderTotalFiles[] = "Yaltor-Total-Files";
const char kHeaderProof[] = "Yaltor-Proof";

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Peer text made safe for one log line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  }
  return out;
}

// Takes one complete line out of the input. 1: a line (without LF and the CR
// before it, cut at a NUL byte); 0: no complete line yet; -1: the line is
// longer than kMaxHeadLine.
int TakeLine(evbuffer* in, std::string* line) {
  size_t eol_len = 0;
  evbuffer_ptr p = evbuffer_search_eol(in, nullptr, &eol_len, EVBUFFER_EOL_LF);
  // The one extra byte allows for a CR. With more than that buffered and no LF, the line must
  // exceed the limit, so it fails now instead of buffering on.
  if (p.pos < 0) {
    return evbuffer_get_length(in) > kMaxHeadLine + 1 ? -1 : 0;
  }
  size_t n = static_cast<size_t>(p.pos);
  if (n > kMaxHeadLine + 1) return -1;
  line->assign(n, '\0');
  if (n > 0 && evbuffer_remove(in, &(*line)[0], n) != static_cast<int>(n)) return -1;
  // The LF must go too, or the next call would read it as an empty line and end the head early.
  evbuffer_drain(in, eol_len);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > kMaxHeadLine) return -1;
  line->resize(std::strlen(line->c_str()));
  return 1;
}

// Decimal number at the start of text, as a scanf "%d" would read it (blanks,
// optional sign, digits). False when there is no number or it does not fit
// [min, max].
bool ScanInteger(const char* p, int64_t min, int64_t max, int64_t* out) {
  while (IsBlank(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  // The largest magnitude allowed. Negating min directly would overflow for INT64_MIN, hence the
  // step by one: INT32_MIN gives 2147483647 + 1 = 2147483648.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests v * 10 + d > limit without overflowing. With limit 2147483647 and v 214748364, a 7
    // passes, but an 8 gives (limit - 8) / 10 = 214748363 and is refused. The limit must be at
    // least 9, or limit - d would wrap.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negative is built from v - 1, because the magnitude of INT64_MIN does not fit int64_t.
  if (neg) {
    *out = v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
  } else {
    *out = static_cast<int64_t>(v);
  }
  // Text after the digits is ignored, so "200 OK" gives 200. On failure *out is left untouched.
  return true;
}

// Compares case-sensitively and only over the length of header, so a longer name that begins with
// it matches as well.
bool NameIs(const std::string& name, const char* header) {
  return std::strncmp(name.c_str(), header, std::strlen(header)) == 0;
}

err_t AppendLiteral(evbuffer* out, const char* text) {
  return evbuffer_add(out, text, std::strlen(text)) == 0 ? ERR_SUCCESS : ERR_LIBEVENT;
}

}  // namespace

namespace {

// The device holding the tree (this device for one of its own): the proof
// names its run and clock.
std::string DeviceUuidOfTree(const std::string& tree_uuid) {
  TreeRow tree;
  // An unknown tree or device gives an empty uuid rather than an error.
  if (!GetTreeRowByUuid(tree_uuid, &tree)) return std::string();
  if (tree.device_id == 0) return Config::GetDeviceUuid();
  std::unique_ptr<Device> device = Device::GetById(tree.device_id);
  return device != nullptr ? device->uuid : std::string();
}

}  // namespace

// Pieces are added one after another, so after a failure out may already hold part of a head and
// must not be sent as a request.
err_t AppendRequestHead(evbuffer* out, const char* request_line,
                        const std::string& remote_tree_uuid,
                        const std::string& local_tree_uuid, int64_t total_size,
                        int32_t total_files) {
  // evbuffer_add returns nonzero on failure, while evbuffer_add_printf returns a byte count or a
  // negative value; hence the "< 0" tests below.
  int bad = evbuffer_add(out, request_line, std::strlen(request_line));
  bad |= evbuffer_add_printf(out, "%s:%s\r\n", kHeaderRemoteTree, remote_tree_uuid.c_str()) < 0;
  // Left out when empty, since the request parser would skip a header without a value.
  if (!local_tree_uuid.empty()) {
    bad |= evbuffer_add_printf(out, "%s:%s\r\n", kHeaderLocalTree, local_tree_uuid.c_str()) < 0;
  }
  bad |= evbuffer_add_printf(out, "%s:%" PRId64 "\r\n", kHeaderTotalSize, total_size) < 0;
  bad |= evbuffer_add_printf(out, "%s:%d\r\n", kHeaderTotalFiles, total_files) < 0;
  // This device's proof for the request, bound to what the head says.
  TransferHead signed_head;
  // Must give the same method and uri that HttpRequestHead reads from the line: "PUT tar/upload
  // HTTP/1.1" gives "PUT" and "tar/upload". If they differ, the two sides work from different
  // heads.
  const char* space = std::strchr(request_line, ' ');
  if (space != nullptr) {
    signed_head.method.assign(request_line, space - request_line);
    const char* end = std::strchr(space + 1, ' ');
    signed_head.uri.assign(space + 1, end != nullptr ? end - space - 1 : std::strlen(space + 1));
  }
  signed_head.remote_tree_uuid = remote_tree_uuid;
  signed_head.local_tree_uuid = local_tree_uuid;
  // As the other side reads them: a negative count is taken as none.
  signed_head.total_size = total_size < 0 ? 0 : total_size;
  signed_head.total_files = total_files < 0 ? 0 : total_files;
  const std::string proof =
      MakeTransferProof(signed_head, Config::GetDeviceUuid(), DeviceUuidOfTree(remote_tree_uuid));
  // Without a proof the head still goes out, just without this header. The request parser keeps at
  // most 256 characters of a value, so the hex text must fit that.
  if (!proof.empty()) {
    bad |= evbuffer_add_printf(out, "%s:%s\r\n", kHeaderProof, ToHex(proof).c_str()) < 0;
  }
  bad |= evbuffer_add(out, "\r\n", 2);
  if (bad) {
    YT_LOGE("Append http request head fail.");
    return ERR_LIBEVENT;
  }
  return ERR_SUCCESS;
}

// Feeds whole lines of a head to its line parser until the head is complete,
// needs more input or fails.
template <typename LineParser>
err_t ParseHeadLines(const int32_t& state, evbuffer* in, LineParser parse_line) {
  // state is a reference to the parser's own field, so the loop sees the change as soon as
  // parse_line reaches the end of the head.
  std::string line;
  for (;;) {
    if (state == 2) {
      // The body belongs to the body parser; nothing to do here.
      YT_LOGE("Ooops! We are consuming http body.");
      return ERR_SUCCESS;
    }
    int got = TakeLine(in, &line);
    // The partial line stays in the buffer; call again once more bytes have arrived.
    if (got == 0) return ERR_AGAIN;
    if (got < 0) {
      YT_LOGE("Http header line too long.");
      return ERR_HTTP_RETURN;
    }
    err_t r = parse_line(line);
    // From a line parser, ERR_AGAIN only means that the head goes on, so the next line is tried at
    // once.
    if (r != ERR_AGAIN) return r;
  }
}

// ---- request head ----

err_t HttpRequestHead::Parse(bufferevent* bev) { return Parse(bufferevent_get_input(bev)); }

err_t HttpRequestHead::Parse(evbuffer* in) {
  return ParseHeadLines(state, in, [this](const std::string& line) { return ParseLine(line); });
}

err_t HttpRequestHead::ParseLine(const std::string& line) {
  const char* s = line.c_str();
  const size_t len = line.size();
  if (state == 0) {
    if (len == 0) {
      YT_LOGE("Read http header error.");
      return ERR_HTTP_RETURN;
    }
    // "%4[^ ] %40s"
    size_t i = 0;
    while (i < len && i < 4 && s[i] != ' ') ++i;
    // For "GET tar HTTP/1.1" the indexes become i = 3, j = 4, k = 7, giving "GET" and "tar"; the
    // rest of the line is not looked at. As with scanf, a longer method is split after four
    // characters: "POSTS x" gives "POST" and "S".
    size_t j = i;
    while (j < len && IsBlank(s[j])) ++j;
    size_t k = j;
    while (k < len && k - j < 40 && !IsBlank(s[k])) ++k;
    if (i == 0 || k == j) {
      YT_LOGE("Invaild Http request line: %s.", Printable(line).c_str());
      return ERR_HTTP_RETURN;
    }
    method.assign(s, i);
    uri.assign(s + j, k - j);
    state = 1;
    return ERR_AGAIN;
  }
  if (len == 0) {
    state = 2;
    return ERR_SUCCESS;
  }
  // Ignored lines count too, which together with the line limit bounds the head. The closing empty
  // line is not counted.
  if (++header_lines_ > kMaxHeadLines) {
    YT_LOGE("Too many http header lines.");
    return ERR_HTTP_RETURN;
  }
  // "%30[^:]:%256s"
  size_t i = 0;
  while (i < len && i < 30 && s[i] != ':') ++i;
  // For "Yaltor-Total-Files:12", i = 18, j = 19 and k = 21. Without a colon j may lie one past the
  // end, where neither loop runs.
  size_t j = i + 1;
  while (j < len && IsBlank(s[j])) ++j;
  size_t k = j;
  while (k < len && k - j < 256 && !IsBlank(s[k])) ++k;
  // A malformed header is skipped and does not fail the request. The length test has to come
  // before s[i] is looked at.
  if (i == 0 || i >= len || s[i] != ':' || k == j) {
    YT_LOGE("Unknow http header, ignored: %s.", Printable(line).c_str());
    return ERR_AGAIN;
  }
  std::string name(s, i);
  std::string value(s + j, k - j);
  int64_t n = 0;
  // A repeated header overwrites the earlier value. No known name is a prefix of another, so the
  // order of these tests does not matter.
  if (NameIs(name, kHeaderRemoteTree) || NameIs(name, kHeaderTree)) {
    remote_tree_uuid = value;
  } else if (NameIs(name, kHeaderLocalTree)) {
    local_tree_uuid = value;
  } else if (NameIs(name, kHeaderTotalSize)) {
    // A negative count means nothing; an out-of-range one is ignored.
    if (ScanInteger(value.c_str(), INT64_MIN, INT64_MAX, &n)) total_size = n < 0 ? 0 : n;
  } else if (NameIs(name, kHeaderProof)) {
    // Kept as the received hex text; it is neither decoded nor checked here.
    proof = value;
  } else if (NameIs(name, kHeaderTotalFiles)) {
    // The range makes the cast below exact: -5 gives 0, and 2147483648 leaves total_files as it
    // was.
    if (ScanInteger(value.c_str(), INT32_MIN, INT32_MAX, &n)) {
      total_files = n < 0 ? 0 : static_cast<int32_t>(n);
    }
  } else {
    YT_LOGE("Unknow http header, ignored: %s.", Printable(line).c_str());
  }
  return ERR_AGAIN;
}

err_t HttpRequestHead::ParseEof(bufferevent*) { return ParseEof(); }

// The connection may end only after the empty line; in state 0 or 1 the head was cut short.
err_t HttpRequestHead::ParseEof() { return state == 2 ? ERR_SUCCESS : ERR_INVALID_MESSAGE; }

// ---- reply head ----

err_t HttpResponseHead::Parse(bufferevent* bev) { return Parse(bufferevent_get_input(bev)); }

err_t HttpResponseHead::Parse(evbuffer* in) {
  return ParseHeadLines(state, in, [this](const std::string& line) { return ParseLine(line); });
}

err_t HttpResponseHead::ParseLine(const std::string& line) {
  if (state == 0) {
    if (line.empty()) {
      YT_LOGE("Read http header error.");
      return ERR_HTTP_RETURN;
    }
    // "HTTP/1.1 %d "
    int64_t code = 0;
    // The prefix test comes first, so c_str() + 8 is reached only when the line has those eight
    // characters. ScanInteger skips the blank before the code.
    if (line.compare(0, 8, "HTTP/1.1") != 0 ||
        !ScanInteger(line.c_str() + 8, INT32_MIN, INT32_MAX, &code)) {
      YT_LOGE("Invaild Http request line: %s.", Printable(line).c_str());
      return ERR_HTTP_RETURN;
    }
    status = static_cast<int32_t>(code);
    state = 1;
    return ERR_AGAIN;
  }
  if (line.empty()) {
    state = 2;
    return ERR_SUCCESS;
  }
  if (++header_lines_ > kMaxHeadLines) {
    YT_LOGE("Too many http header lines.");
    return ERR_HTTP_RETURN;
  }
  // Nothing but the status is used from a reply; its headers are read only to find the empty line.
  YT_LOGI("skip unknow header: %s", Printable(line).c_str());
  return ERR_AGAIN;
}

err_t HttpResponseHead::ParseEof(bufferevent*) { return ParseEof(); }

err_t HttpResponseHead::ParseEof() { return state == 2 ? ERR_SUCCESS : ERR_INVALID_MESSAGE; }

// ---- writers and the error reply parser ----

err_t TarPutResponseWriter::WriteHead(bufferevent* bev) {
  return WriteHead(bufferevent_get_output(bev));
}

err_t TarPutResponseWriter::WriteHead(evbuffer* out) {
  // The empty line follows the status line at once, so HttpResponseHead goes through to state 2
  // without any header.
  return AppendLiteral(out, "HTTP/1.1 200 OK\r\n\r\n");
}

err_t TarPutResponseWriter::WriteBody(bufferevent*) { return ERR_SUCCESS; }

err_t ErrorResponseWriter::WriteHead(bufferevent* bev) {
  return WriteHead(bufferevent_get_output(bev));
}

err_t ErrorResponseWriter::WriteHead(evbuffer* out) {
  const char* line;
  switch (code_) {
    case 400:
      line = "HTTP/1.1 400 Bad Request\r\n";
      break;
    case 401:
      line = "HTTP/1.1 401 unsupported\r\n";
      break;
    case 500:
      line = "HTTP/1.1 500 Internal Server Error\r\n";
      break;
    default:
      // A code without a line of its own is still answered, as 500, so the peer always gets a
      // valid status line.
      YT_LOGE("Set invalid http error code.");
      line = "HTTP/1.1 500 Internal Server Error\r\n";
      break;
  }
  err_t r = AppendLiteral(out, line);
  if (r != ERR_SUCCESS) return r;
  return AppendLiteral(out, "\r\n");
}

err_t ErrorResponseWriter::WriteBody(bufferevent*) { return ERR_SUCCESS; }

ErrorResponseParser::ErrorResponseParser(int32_t status) { YT_LOGE("http %d error", status); }

err_t ErrorResponseParser::Parse(bufferevent* bev) {
  evbuffer* in = bufferevent_get_input(bev);
  // Drops whatever has arrived so that an error body does not pile up in the input.
  evbuffer_drain(in, evbuffer_get_length(in));
  return ERR_SUCCESS;
}

err_t ErrorResponseParser::ParseEof(bufferevent* bev) { return Parse(bev); }

int32_t HttpStatusForError(int32_t err) {
  switch (err) {
    case ERR_INVALID_MESSAGE:
      return 400;
    case ERR_HTTP_RETURN:
      return 401;
    case ERR_NOT_STARTUP:
    case ERR_GENERAL:
    case ERR_TIMEOUT:
    case ERR_NEW:
    case ERR_OS_IO:
    case ERR_OS_SOCKET:
    case ERR_OS_THREAD:
    case ERR_OS_EVENT:
    case ERR_ADDRESS_IN_USE:
    case ERR_INVALID_PORT:
    case ERR_LIBEVENT:
    case ERR_TASK_CANCELED:
    case ERR_TAR:
      return 500;
    default:
      // 0 means that err has no status, as for ERR_SUCCESS; CreateErrorResponseWriter turns it
      // into 500.
      return 0;
  }
}

IHttpResponseWriter* CreateErrorResponseWriter(int32_t err) {
  int32_t status = HttpStatusForError(err);
  if (status == 0) {
    YT_LOGE("Invaild eno.");
    status = 500;
  }
  // Allocated with new; the caller has to delete it.
  return new ErrorResponseWriter(status);
}

}  // namespace yt
