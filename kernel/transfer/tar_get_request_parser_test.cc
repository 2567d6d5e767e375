#include "kernel/transfer/tar_get_request_parser.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace yt {
namespace {

struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Buffer = std::unique_ptr<evbuffer, EvbufferDeleter>;

// Records what the reply writer would be made from.
std::string g_made;
IHttpResponseWriter* MakeWriter(const std::string& root, const std::string& uuid,
                                std::unique_ptr<TarGetPathList> paths, HttpRequestHead*) {
  g_made = root + "|" + uuid + "|" + std::to_string(paths->count());
  return new TarPutResponseWriter();
}

std::vector<std::string> AllPaths(TarGetPathList* list) {
  std::vector<std::string> out;
  std::string path;
  while (list->Next(&path)) out.push_back(path);
  return out;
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
  // A field the list does not know is passed over.
  body += std::string("\x10\x05", 2);
  ASSERT_EQ(Feed(&p, body, 3), ERR_SUCCESS);
  ASSERT_EQ(p.paths()->count(), 3);
  EXPECT_EQ(AllPaths(p.paths()),
            (std::vector<std::string>{"/a.txt", "/docs/b.txt", "/a.txt"}));
  EXPECT_EQ(GetBodyBytesInUse(), body.size());
  std::unique_ptr<IHttpResponseWriter> w(p.CreateResponseWriter(nullptr));
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(g_made, "/root|uuid|3");
  EXPECT_EQ(p.paths(), nullptr);

  // An empty body is a valid, empty list.
  TarGetRequestParser empty("/root", "uuid", nullptr);
  EXPECT_EQ(Feed(&empty, "", 1), ERR_SUCCESS);
  EXPECT_EQ(empty.paths()->count(), 0);
  EXPECT_TRUE(AllPaths(empty.paths()).empty());

  // Bytes that are no file list, and a path record that is not a string.
  TarGetRequestParser bad("/root", "uuid", nullptr);
  EXPECT_EQ(Feed(&bad, "\x0a\x10short", 100), ERR_INVALID_MESSAGE);
  TarGetRequestParser varint("/root", "uuid", nullptr);
  EXPECT_EQ(Feed(&varint, std::string("\x08\x01", 2), 100), ERR_INVALID_MESSAGE);
}

TEST(TarGetRequestParserTest, BodiesOfAllConnectionsShareOneBudget) {
  // Each body stays under its own cap; together they pass the shared one
  // and the one that would pass it is refused while it arrives.
  const size_t per = kMaxGetBody - 1024;
  std::vector<std::unique_ptr<TarGetRequestParser>> parsers;
  std::string chunk(per, 'x');
  err_t last = ERR_AGAIN;
  size_t held = 0;
  while (last == ERR_AGAIN && held <= kMaxGetBodiesTotal) {
    parsers.emplace_back(new TarGetRequestParser("/root", "uuid", nullptr));
    Buffer in(evbuffer_new());
    evbuffer_add(in.get(), chunk.data(), chunk.size());
    last = parsers.back()->Parse(in.get());
    if (last == ERR_AGAIN) held += per;
  }
  EXPECT_EQ(last, ERR_NEW);
  EXPECT_EQ(held, kMaxGetBodiesTotal / per * per);
  // The refused one gave back what it held, so the others can go on.
  EXPECT_EQ(GetBodyBytesInUse(), held);
  // A finished request gives its share back.
  parsers.clear();
  EXPECT_EQ(GetBodyBytesInUse(), 0u);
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
