/*
 * Pins the wire format of request and reply heads and the mapping from error codes to statuses.
 * The writer tests compare exact bytes, since the peer parses what is written here. The parser
 * tests feed text through an evbuffer and check the result code, the parsed fields and what is
 * left unread. Most cases sit in tables whose rows each hold one input and its expected outcome.
 * Parser objects keep state between calls, so every row builds a new one.
 */
#include "kernel/transfer/http_head.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace yt {
namespace {

// Ties each evbuffer to its unique_ptr, so a test that leaves early through an ASSERT still frees
// it.
struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Buffer = std::unique_ptr<evbuffer, EvbufferDeleter>;

// evbuffer_add copies the bytes, so the temporary string passed in may go away as soon as this
// returns.
Buffer NewBuffer(const std::string& content = "") {
  Buffer b(evbuffer_new());
  evbuffer_add(b.get(), content.data(), content.size());
  return b;
}

// Leaves the buffer empty, which lets one test write several heads into the same buffer and
// compare each by itself.
std::string Drain(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  evbuffer_remove(b, &s[0], s.size());
  return s;
}

// The two ids differ so that a swap of the remote and local headers shows up in the golden bytes.
const char kRemote[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kLocal[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The expected bytes hold no "Yaltor-Proof" line, so this passes only in a process without a
// device key. Header order and the missing space after each colon are part of the comparison.
TEST(HttpHeadTest, RequestHeadsGoldenBytes) {
  Buffer b = NewBuffer();
  ASSERT_EQ(AppendRequestHead(b.get(), kRequestLineGetTar, kRemote, kLocal, 12345, 3), 0);
  EXPECT_EQ(Drain(b.get()),
            "GET tar HTTP/1.1\r\n"
            "Yaltor-Remote-Tree-Uuid:0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
            "Yaltor-Local-Tree-Uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7\r\n"
            "Yaltor-Total-Size:12345\r\n"
            "Yaltor-Total-Files:3\r\n"
            "\r\n");
  // 8589934592 is 2^33: it would come out as 0 if the size were cut to 32 bits on its way into the
  // head.
  ASSERT_EQ(AppendRequestHead(b.get(), kRequestLinePutTar, kRemote, kLocal, 8589934592LL, 0), 0);
  EXPECT_EQ(Drain(b.get()),
            "PUT tar HTTP/1.1\r\n"
            "Yaltor-Remote-Tree-Uuid:0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
            "Yaltor-Local-Tree-Uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7\r\n"
            "Yaltor-Total-Size:8589934592\r\n"
            "Yaltor-Total-Files:0\r\n"
            "\r\n");
  // Outside a sync the local tree header is left out.
  ASSERT_EQ(AppendRequestHead(b.get(), kRequestLineUploadTar, kRemote, "", 0, 1), 0);
  EXPECT_EQ(Drain(b.get()),
            "PUT tar/upload HTTP/1.1\r\n"
            "Yaltor-Remote-Tree-Uuid:0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
            "Yaltor-Total-Size:0\r\n"
            "Yaltor-Total-Files:1\r\n"
            "\r\n");
}

// The 404 row covers a code outside the three supported ones, which must go out as the 500 reply.
TEST(HttpHeadTest, ReplyHeadsGoldenBytes) {
  Buffer b = NewBuffer();
  TarPutResponseWriter ok;
  ASSERT_EQ(ok.WriteHead(b.get()), 0);
  EXPECT_EQ(Drain(b.get()), "HTTP/1.1 200 OK\r\n\r\n");
  struct Case {
    int32_t code;
    const char* bytes;
  } cases[] = {
      {400, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {401, "HTTP/1.1 401 unsupported\r\n\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
      {404, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ErrorResponseWriter w(c.code);
    ASSERT_EQ(w.WriteHead(b.get()), 0);
    EXPECT_EQ(Drain(b.get()), c.bytes) << c.code;
  }
}

// A head written by our own client parses back; the body stays in the buffer.
TEST(HttpHeadTest, RequestRoundTripLeavesBody) {
  Buffer b = NewBuffer();
  AppendRequestHead(b.get(), kRequestLinePutTar, kRemote, kLocal, 77, 2);
  evbuffer_add(b.get(), "BODY", 4);
  HttpRequestHead head;
  // Parse must stop right behind the blank line. Taking more would swallow the start of the tar
  // stream, which the Drain at the end checks with "BODY".
  ASSERT_EQ(head.Parse(b.get()), 0);
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(head.uri, "tar");
  EXPECT_EQ(head.remote_tree_uuid, kRemote);
  EXPECT_EQ(head.local_tree_uuid, kLocal);
  EXPECT_EQ(head.total_size, 77);
  EXPECT_EQ(head.total_files, 2);
  EXPECT_EQ(head.ParseEof(), 0);
  EXPECT_EQ(Drain(b.get()), "BODY");
}

// Shows how lenient the parser is. Header names match by prefix, so "Yaltor-Remote-Tree-UuidXYZ"
// still sets the remote tree. Values end at a blank, so "a b" gives "a". Numbers that are
// malformed, negative or too large for their field read as 0. A method longer than four characters
// spills into the uri: "DELETE x" becomes "DELE" and "TE". Unknown headers and lines without a
// colon are passed over.
TEST(HttpHeadTest, RequestHeadTable) {
  struct Case {
    const char* text;
    err_t result;
    const char* method;
    const char* uri;
    const char* remote;
    const char* local;
    int64_t size;
    int32_t files;
  } cases[] = {
      {"GET tar HTTP/1.1\nYaltor-Remote-Tree-Uuid:r\n\n", ERR_SUCCESS, "GET", "tar", "r", "", 0, 0},
      {"PUT tar/upload HTTP/1.1\r\nYaltor-Tree-Uuid:t\r\n\r\n", ERR_SUCCESS, "PUT", "tar/upload",
       "t", "", 0, 0},
      {"GET tar\r\nYaltor-Remote-Tree-UuidXYZ:p\r\n\r\n", ERR_SUCCESS, "GET", "tar", "p", "", 0, 0},
      {"GET tar\r\nYaltor-Total-Files: 42\r\nYaltor-Total-Size:\t9000000000\r\n\r\n", ERR_SUCCESS,
       "GET", "tar", "", "", 9000000000LL, 42},
      {"GET tar\r\nYaltor-Total-Files:x\r\nYaltor-Total-Size:-5\r\n\r\n", ERR_SUCCESS, "GET", "tar",
       "", "", 0, 0},
      {"GET tar\r\nYaltor-Total-Files:99999999999\r\n\r\n", ERR_SUCCESS, "GET", "tar", "", "", 0,
       0},
      {"GET tar\r\nX-Other:1\r\nnocolon\r\nYaltor-Local-Tree-Uuid:l\r\n\r\n", ERR_SUCCESS, "GET",
       "tar", "", "l", 0, 0},
      {"DELETE x HTTP/1.1\r\n\r\n", ERR_SUCCESS, "DELE", "TE", "", "", 0, 0},
      {"GET\r\n\r\n", ERR_HTTP_RETURN, "", "", "", "", 0, 0},
      {"\r\n", ERR_HTTP_RETURN, "", "", "", "", 0, 0},
      {" GET tar\r\n\r\n", ERR_HTTP_RETURN, "", "", "", "", 0, 0},
      {"GET tar\r\nYaltor-Remote-Tree-Uuid:a b\r\n", ERR_AGAIN, "GET", "tar", "a", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpRequestHead head;
    Buffer b = NewBuffer(c.text);
    EXPECT_EQ(head.Parse(b.get()), c.result);
    // A refused head promises nothing about its fields, so the expected strings in those rows are
    // not compared.
    if (c.result == ERR_HTTP_RETURN) continue;
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.uri, c.uri);
    EXPECT_EQ(head.remote_tree_uuid, c.remote);
    EXPECT_EQ(head.local_tree_uuid, c.local);
    EXPECT_EQ(head.total_size, c.size);
    EXPECT_EQ(head.total_files, c.files);
    // The end of input turns a head that was still waiting (ERR_AGAIN) into ERR_INVALID_MESSAGE,
    // while a complete head stays a success.
    EXPECT_EQ(head.ParseEof(), c.result == ERR_SUCCESS ? ERR_SUCCESS : ERR_INVALID_MESSAGE);
  }
}

// Covers lines split at every possible point, including between CR and LF, so the parser must
// carry its state from one call to the next.
TEST(HttpHeadTest, HeadArrivingByteByByte) {
  const std::string text = "GET tar HTTP/1.1\r\nYaltor-Remote-Tree-Uuid:abc\r\n\r\nrest";
  HttpRequestHead head;
  Buffer b = NewBuffer();
  err_t r = ERR_AGAIN;
  size_t i = 0;
  for (; i < text.size() && r == ERR_AGAIN; ++i) {
    evbuffer_add(b.get(), &text[i], 1);
    r = head.Parse(b.get());
  }
  EXPECT_EQ(r, ERR_SUCCESS);
  // i counts the bytes fed when success was reported: 49 of 53, so the head completes on its last
  // LF, before any of "rest" arrives.
  EXPECT_EQ(i, text.size() - 4);
  EXPECT_EQ(head.remote_tree_uuid, "abc");
}

TEST(HttpHeadTest, HeadCaps) {
  // An endless first line is refused once it passes the cap, without waiting
  // for its end.
  HttpRequestHead a;
  // 4 + 1032 = 1036 bytes and no LF. ERR_AGAIN here would let a peer grow the buffer without end.
  Buffer b = NewBuffer("GET " + std::string(kMaxHeadLine + 8, 'u'));
  EXPECT_EQ(a.Parse(b.get()), ERR_HTTP_RETURN);

  // A line of exactly the cap is still fine.
  HttpRequestHead c;
  // "X:" plus 1022 characters makes 1024 bytes ahead of the CR.
  b = NewBuffer("GET tar\r\nX:" + std::string(kMaxHeadLine - 2, 'v') + "\r\n\r\n");
  EXPECT_EQ(c.Parse(b.get()), ERR_SUCCESS);

  // Too many header lines.
  std::string many = "GET tar\r\n";
  // The <= is deliberate: it yields 17 lines, one more than the 16 allowed.
  for (int i = 0; i <= kMaxHeadLines; ++i) many += "X-Pad:1\r\n";
  HttpRequestHead d;
  b = NewBuffer(many + "\r\n");
  EXPECT_EQ(d.Parse(b.get()), ERR_HTTP_RETURN);

  HttpResponseHead e;
  // substr(9) cuts off "GET tar\r\n" and keeps the 17 padding lines. No blank line follows, so the
  // refusal has to come from the count.
  b = NewBuffer("HTTP/1.1 200 OK\r\n" + many.substr(9));
  EXPECT_EQ(e.Parse(b.get()), ERR_HTTP_RETURN);
}

// Only "HTTP/1.1" followed by a number that fits the status is accepted; the reason text after it
// is not checked.
TEST(HttpHeadTest, ReplyHeadTable) {
  struct Case {
    const char* text;
    err_t result;
    int32_t status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", ERR_SUCCESS, 200},
      {"HTTP/1.1 500 Internal Server Error\r\nServer: x\r\n\r\n", ERR_SUCCESS, 500},
      {"HTTP/1.1 401 unsupported\n\n", ERR_SUCCESS, 401},
      {"HTTP/1.0 200 OK\r\n\r\n", ERR_HTTP_RETURN, 0},
      {"HTTP/1.1 OK\r\n\r\n", ERR_HTTP_RETURN, 0},
      {"HTTP/1.1 99999999999\r\n\r\n", ERR_HTTP_RETURN, 0},
      {"\r\n", ERR_HTTP_RETURN, 0},
      {"HTTP/1.1 200 OK\r\n", ERR_AGAIN, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpResponseHead head;
    Buffer b = NewBuffer(c.text);
    EXPECT_EQ(head.Parse(b.get()), c.result);
    // The ERR_AGAIN row is compared as well: status is already set once the first line is read,
    // before the headers end.
    if (c.result != ERR_HTTP_RETURN) {
      EXPECT_EQ(head.status, c.status);
    }
  }
  // A connection that closes before sending a single byte counts as a broken reply.
  HttpResponseHead cut;
  EXPECT_EQ(cut.ParseEof(), ERR_INVALID_MESSAGE);
}

// The last three rows hold codes with no status of their own: HttpStatusForError gives 0 for them,
// yet the writer must still answer 500.
TEST(HttpHeadTest, ErrorMapping) {
  struct Case {
    int32_t err;
    int32_t status;
  } cases[] = {
      {ERR_INVALID_MESSAGE, 400}, {ERR_HTTP_RETURN, 401}, {ERR_NOT_STARTUP, 500},
      {ERR_GENERAL, 500},         {ERR_TIMEOUT, 500},     {ERR_NEW, 500},
      {ERR_OS_IO, 500},           {ERR_OS_SOCKET, 500},   {ERR_OS_THREAD, 500},
      {ERR_OS_EVENT, 500},        {ERR_ADDRESS_IN_USE, 500}, {ERR_INVALID_PORT, 500},
      {ERR_LIBEVENT, 500},        {ERR_TASK_CANCELED, 500}, {ERR_TAR, 500},
      {ERR_AGAIN, 0},             {ERR_FILE_EXISTS, 0},   {ERR_OS_TIMER, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpStatusForError(c.err), c.status) << c.err;
    // Every failure still gets a reply; unlisted codes get 500.
    std::unique_ptr<IHttpResponseWriter> w(CreateErrorResponseWriter(c.err));
    ASSERT_NE(w, nullptr);
    // The cast relies on the factory returning an ErrorResponseWriter for listed and unlisted
    // codes alike.
    EXPECT_EQ(static_cast<ErrorResponseWriter*>(w.get())->code(), c.status ? c.status : 500);
  }
}

}  // namespace
}  // namespace yt
