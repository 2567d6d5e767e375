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

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Groups of field 2 nested depth deep, each closed.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += '\x13';
    close += '\x14';
  }
  return open + close;
}

// The list read from the bytes as they stream in must take exactly what the
// whole parse takes: the data port serves nothing a correct peer cannot send.
TEST(TarGetRequestParserTest, StreamedListAcceptsWhatTheWholeParseAccepts) {
  struct Case {
    const char* what;
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"two paths", Hex("0a 01 61 0a 02 62 63"), true},
      {"a tag in 5 bytes", Hex("90 80 80 80 00 05 0a 01 61"), true},
      {"a tag in 6 bytes, seen from outside",
       Hex("8824 2488 018d 8d8d 8d62 8801 8d8d 8d8d 628d 8d8d 8d8d 628d bd00 08"), false},
      {"a tag in 6 bytes", Hex("90 80 80 80 80 00 05"), false},
      {"field 0", Hex("02 00"), false},
      {"field 0 as a varint", Hex("00 05"), false},
      {"a varint in 10 bytes", Hex("10 ff ff ff ff ff ff ff ff ff 01"), true},
      {"a varint in 11 bytes", Hex("10 ff ff ff ff ff ff ff ff ff ff 01"), false},
      {"a length in 5 bytes", Hex("0a 81 80 80 80 00 61"), true},
      {"a length in 6 bytes", Hex("0a 81 80 80 80 80 00 61"), false},
      {"a length past the end", Hex("0a 05 61"), false},
      {"fixed 32 and 64", Hex("15 01 02 03 04 19 01 02 03 04 05 06 07 08"), true},
      {"fixed 32 cut short", Hex("15 01 02 03"), false},
      {"wire type 6", Hex("16 00"), false},
      {"wire type 7", Hex("17 00"), false},
      {"an end-group alone", Hex("14"), false},
      {"a group with fields", Hex("13 08 01 0a 01 61 14 0a 01 62"), true},
      {"a group closed by another field", Hex("13 1c"), false},
      {"a group never closed", Hex("13 08 01"), false},
      {"a path sent as a group", Hex("0b 0c"), false},
      {"groups 100 deep", Nested(100), true},
      {"groups 101 deep", Nested(101), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TarGetFileList whole;
    EXPECT_EQ(ParseTarGetFileList(c.body.data(), c.body.size(), &whole), c.valid);

    TarGetRequestParser p("/root", "uuid", nullptr);
    ASSERT_EQ(Feed(&p, c.body, 2), c.valid ? ERR_SUCCESS : ERR_INVALID_MESSAGE);
    if (!c.valid) continue;
    ASSERT_EQ(p.paths()->count(), whole.relative_paths_size());
    EXPECT_EQ(AllPaths(p.paths()), std::vector<std::string>(whole.relative_paths().begin(),
                                                            whole.relative_paths().end()));
  }
}

}  // namespace
}  // namespace yt
