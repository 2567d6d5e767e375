#include "kernel/transfer/tar_get_request_parser.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace yt {
namespace {

struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Buffer = std::unique_ptr<evbuffer, EvbufferDeleter>;

// Records what the reply writer would be made from.
std::string g_made;
IHttpResponseWriter* MakeWriter(const std::string& root, const std::string& uuid,
                                const TarGetFileList& files, HttpRequestHead*) {
  g_made = root + "|" + uuid + "|" + std::to_string(files.relative_paths_size());
  return new TarPutResponseWriter();
}

err_t Feed(TarGetRequestParser* p, const std::string& body, size_t step) {
  Buffer in(evbuffer_new());
  for (size_t i = 0; i < body.size(); i += step) {
    evbuffer_add(in.get(), body.data() + i, std::min(step, body.size() - i));
    err_t r = p->Parse(in.get());
    if (r != ERR_AGAIN) return r;
  }
  return p->ParseEof(in.get());
}

TEST(TarGetRequestParserTest, BodiesInPieces) {
  TarGetFileList list;
  list.add_relative_paths("/a.txt");
  list.add_relative_paths("/docs/b.txt");
  list.add_relative_paths("/a.txt");  // order and duplicates are kept
  std::string body;
  ASSERT_TRUE(list.SerializeToString(&body));

  TarGetRequestParser p("/root", "uuid", &MakeWriter);
  ASSERT_EQ(Feed(&p, body, 3), ERR_SUCCESS);
  ASSERT_EQ(p.files().relative_paths_size(), 3);
  EXPECT_EQ(p.files().relative_paths(1), "/docs/b.txt");
  EXPECT_EQ(p.files().relative_paths(2), "/a.txt");
  std::unique_ptr<IHttpResponseWriter> w(p.CreateResponseWriter(nullptr));
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(g_made, "/root|uuid|3");

  // An empty body is a valid, empty list.
  TarGetRequestParser empty("/root", "uuid", nullptr);
  EXPECT_EQ(Feed(&empty, "", 1), ERR_SUCCESS);
  EXPECT_EQ(empty.files().relative_paths_size(), 0);

  // Bytes that are no file list.
  TarGetRequestParser bad("/root", "uuid", nullptr);
  EXPECT_EQ(Feed(&bad, "\x0a\x10short", 100), ERR_INVALID_MESSAGE);
}

TEST(TarGetRequestParserTest, Caps) {
  // More paths than allowed, each as small as a record can be.
  std::string many;
  for (int i = 0; i <= kMaxGetFiles; ++i) many += std::string("\x0a\x00", 2);
  TarGetFileList list;
  EXPECT_FALSE(ParseTarGetFileList(many.data(), many.size(), &list));
  EXPECT_TRUE(ParseTarGetFileList(many.data(), many.size() - 2, &list));
  EXPECT_EQ(list.relative_paths_size(), kMaxGetFiles);

  // A body that grows past the cap is refused while it arrives.
  TarGetRequestParser p("/root", "uuid", nullptr);
  Buffer in(evbuffer_new());
  std::string chunk(1024 * 1024, 'x');
  err_t r = ERR_AGAIN;
  for (size_t sent = 0; r == ERR_AGAIN && sent <= kMaxGetBody; sent += chunk.size()) {
    evbuffer_add(in.get(), chunk.data(), chunk.size());
    r = p.Parse(in.get());
  }
  EXPECT_EQ(r, ERR_INVALID_MESSAGE);
}

}  // namespace
}  // namespace yt
