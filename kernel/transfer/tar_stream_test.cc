// The tar writer and reader against real files in a temporary folder.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/string_util.h"
#include "kernel/transfer/tar_parser.h"
#include "kernel/transfer/tar_writer.h"
#include "kernel/transfer/transfer_test_support.h"

namespace yt {
namespace internal {
extern int g_tar_write_fault;
}

namespace {

struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Buffer = std::unique_ptr<evbuffer, EvbufferDeleter>;

std::string Drain(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  if (!s.empty()) evbuffer_remove(b, &s[0], s.size());
  return s;
}

using namespace test;  // NOLINT

struct FileSpec {
  std::string real_path;
  std::string name;
  int64_t expected;
};

class ListSource : public ITarWriterDataSource {
 public:
  std::vector<FileSpec> files;
  size_t next = 0;
  std::string base;
  std::string GetBaseDir() override { return base; }
  bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                   int64_t* expected_size) override {
    if (next >= files.size()) return false;
    *real_path = files[next].real_path;
    *name = files[next].name;
    alias->clear();
    *expected_size = files[next].expected;
    ++next;
    return true;
  }
};

// Records every report as one line.
class Recorder : public ITarWriterDelegate, public ITarParserDelegate {
 public:
  std::vector<std::string> events;
  int64_t bytes = 0;
  int64_t skipped_bytes = 0;

  void OnFileBegin(const std::string&, const std::string& name) override {
    events.push_back("begin " + name);
  }
  void OnFileEnd(const std::string&, const std::string& name) override {
    events.push_back("end " + name);
  }
  void OnFileSkip(const std::string&, const std::string& name) override {
    events.push_back("skip " + name);
  }
  void OnBytesSent(int32_t count) override { bytes += count; }
  void OnBytesSkipped(int64_t count) override { skipped_bytes += count; }

  void OnParseStart(const std::string&) override {}
  void OnParseStop(const std::string&) override {}
  void OnFileEnd(const std::string&, const std::string& name, const std::string& sha1) override {
    events.push_back("end " + name + " " + sha1);
  }
  void OnBytesReceived(const std::string&, const std::string&, int32_t count) override {
    bytes += count;
  }
};

// Entries go to <dir><name>.
class DirSource : public ITarParserDataSource {
 public:
  explicit DirSource(const std::string& dir) : dir_(dir) {}
  std::string GetBaseDir(const std::string&) override { return dir_; }
  std::string GetRealPath(const std::string& name) override { return dir_ + name; }
  std::string GetAlias(const std::string&) override { return ""; }

 private:
  std::string dir_;
};

class TarStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yt_tar_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    src_ = root_ + "/src";
    dst_ = root_ + "/dst";
    ASSERT_EQ(mkdir(src_.c_str(), 0700), 0);
  }
  void TearDown() override {
    internal::g_tar_write_fault = 0;
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Adds a source file and its entry.
  void Add(ListSource* source, const std::string& name, const std::string& content) {
    std::string path = src_ + "/f" + std::to_string(source->files.size());
    WriteFile(path, content);
    source->files.push_back({path, name, static_cast<int64_t>(content.size())});
  }

  // Runs the writer to its end; returns the stream.
  std::string WriteAll(ListSource* source, Recorder* rec, int* calls = nullptr) {
    Buffer out(evbuffer_new());
    TarWriter writer(rec, source);
    int n = 0;
    err_t r;
    while ((r = writer.Write(out.get())) == ERR_AGAIN) ++n;
    EXPECT_EQ(r, ERR_SUCCESS);
    if (calls != nullptr) *calls = n;
    return Drain(out.get());
  }

  // Feeds a stream to a parser in steps of `step` bytes (0: all at once)
  // and ends it. Returns ParseEof's result, or the first failure.
  err_t ReadAll(const std::string& stream, size_t step, Recorder* rec,
                const std::string& dir = std::string()) {
    DirSource source(dir.empty() ? dst_ : dir);
    TarParser parser(&source, rec);
    Buffer in(evbuffer_new());
    if (step == 0) step = stream.size() + 1;
    for (size_t i = 0; i < stream.size(); i += step) {
      size_t n = stream.size() - i < step ? stream.size() - i : step;
      evbuffer_add(in.get(), stream.data() + i, n);
      err_t r = parser.Parse(in.get());
      if (r != ERR_AGAIN) return r;
    }
    return parser.ParseEof(in.get());
  }

  // A connection on 127.0.0.1: *sender its connecting end, *receiver the
  // accepted one (accepted with accept_flags besides SOCK_CLOEXEC).
  static void ConnectOverLoopback(int* sender, int* receiver, int accept_flags = 0) {
    int port = 0;
    int listener = test::ListenOnLoopback(1, &port);
    EXPECT_GE(listener, 0);
    *sender = test::Connect(port, 0);
    EXPECT_GE(*sender, 0);
    *receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | accept_flags);
    close(listener);
  }

  // Sends the stream over a connection on 127.0.0.1 in pieces of odd sizes
  // with a short pause now and then, so that it arrives in many reads that
  // end at odd places, then half-closes. The parser reads it on an event
  // loop through a bufferevent, as a connection does. Returns the first
  // result other than ERR_AGAIN (ParseEof's at the end of the stream);
  // *socket_bytes tells how much the parser read from the socket itself.
  // With inverted, every byte travels inverted and the parser reads
  // through a filter that turns it back, as an encrypting layer would.
  err_t ReadOverSocket(const std::string& stream, Recorder* rec, uint64_t* socket_bytes,
                       bool inverted = false) {
    int sender = -1, receiver = -1;
    ConnectOverLoopback(&sender, &receiver, SOCK_NONBLOCK);
    EXPECT_GE(receiver, 0);
    std::thread writer([&] {
      const size_t pieces[] = {1, 4095, 70001, 262147, 13, 131072, 999, 511};
      size_t at = 0;
      for (size_t i = 0; at < stream.size(); ++i) {
        size_t n = std::min(pieces[i % 8], stream.size() - at);
        for (size_t sent = 0; sent < n;) {
          std::string piece = stream.substr(at + sent, n - sent);
          if (inverted) {
            for (char& c : piece) c = static_cast<char>(~c);
          }
          ssize_t w = send(sender, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += static_cast<size_t>(w);
        }
        at += n;
        if (i % 3 == 0) usleep(300);
      }
      shutdown(sender, SHUT_WR);
    });
    struct Reading {
      TarParser* parser;
      event_base* base;
      err_t result = ERR_AGAIN;
    };
    DirSource source(dst_);
    TarParser parser(&source, rec);
    event_base* base = event_base_new();
    Reading reading{&parser, base};
    bufferevent* bev = bufferevent_socket_new(base, receiver, BEV_OPT_CLOSE_ON_FREE);
    if (inverted) {
      bev = bufferevent_filter_new(
          bev,
          [](evbuffer* src, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode, void*) {
            size_t n = evbuffer_get_length(src);
            if (n == 0) return BEV_NEED_MORE;
            std::string bytes(n, '\0');
            evbuffer_remove(src, &bytes[0], n);
            for (char& c : bytes) c = static_cast<char>(~c);
            evbuffer_add(dst, bytes.data(), n);
            return BEV_OK;
          },
          nullptr, BEV_OPT_CLOSE_ON_FREE, nullptr, nullptr);
    }
    bufferevent_setwatermark(bev, EV_READ, 0, 131072);
    bufferevent_setcb(
        bev,
        [](bufferevent* b, void* arg) {
          Reading* r = static_cast<Reading*>(arg);
          err_t rc = r->parser->Parse(b);
          if (rc == ERR_AGAIN) return;
          r->result = rc;
          event_base_loopbreak(r->base);
        },
        nullptr,
        [](bufferevent* b, short events, void* arg) {
          Reading* r = static_cast<Reading*>(arg);
          r->result = (events & BEV_EVENT_EOF) ? r->parser->ParseEof(b) : ERR_LIBEVENT;
          event_base_loopbreak(r->base);
        },
        &reading);
    bufferevent_enable(bev, EV_READ);
    event_base_dispatch(base);
    *socket_bytes = parser.socket_bytes();
    bufferevent_free(bev);
    event_base_free(base);
    shutdown(sender, SHUT_RDWR);  // a writer still sending stops
    writer.join();
    close(sender);
    return reading.result;
  }

  // Writes the files as a stream and reads it back in pieces of each step
  // (0: all at once): every file arrives whole, with its digest, and the
  // reports keep the stream order.
  void RoundTrip(const std::vector<std::pair<std::string, std::string>>& files,
                 std::initializer_list<size_t> steps) {
    ListSource source;
    for (auto& f : files) Add(&source, f.first, f.second);
    Recorder wrec;
    std::string stream = WriteAll(&source, &wrec);
    std::vector<std::string> expected_events;
    for (auto& f : files) {
      std::string sha;
      Sha1Hex(f.second, &sha);
      expected_events.push_back("begin " + f.first);
      expected_events.push_back("end " + f.first + " " + sha);
    }
    for (size_t step : steps) {
      SCOPED_TRACE(step);
      Recorder rec;
      ASSERT_EQ(ReadAll(stream, step, &rec), ERR_SUCCESS);
      EXPECT_EQ(rec.events, expected_events);
      EXPECT_EQ(rec.bytes, wrec.bytes);
      for (auto& f : files) EXPECT_TRUE(ReadFile(dst_ + f.first) == f.second) << f.first;
      ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
    }
  }

  std::string root_, src_, dst_;
};

TEST_F(TarStreamTest, WriterStepsAndLayout) {
  const size_t step = static_cast<size_t>(kTarWriteStep);
  const std::string big = Pattern(step + 1, 1);
  ListSource source;
  Add(&source, "/big", big);
  Add(&source, "/empty", "");
  Recorder rec;
  Buffer out(evbuffer_new());
  TarWriter writer(&rec, &source);

  // A file one byte longer than a step takes three calls: the header, a
  // whole step, the last byte.
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);
  EXPECT_EQ(evbuffer_get_length(out.get()), 512u);
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);
  EXPECT_EQ(evbuffer_get_length(out.get()), 512u + step);
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);
  EXPECT_EQ(evbuffer_get_length(out.get()), 512u + step + 1);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"begin /big", "end /big"}));
  // An empty file: its header, then its end on the next call.
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);
  EXPECT_EQ(rec.events.back(), "end /empty");
  EXPECT_EQ(writer.Write(out.get()), ERR_SUCCESS);

  std::string stream = Drain(out.get());
  ASSERT_EQ(stream.size(), 512u + step + 1 + 512u);
  EXPECT_EQ(stream.substr(512, step + 1), big);
  char size_field[13];
  snprintf(size_field, sizeof(size_field), "%011zo", step + 1);
  EXPECT_EQ(stream.substr(124, 12), std::string(size_field, 12));
  EXPECT_EQ(rec.bytes, static_cast<int64_t>(step + 1));

  // No files at all: complete at once, nothing written.
  ListSource none;
  Recorder quiet;
  int calls = -1;
  EXPECT_EQ(WriteAll(&none, &quiet, &calls), "");
  EXPECT_EQ(calls, 0);
}

TEST_F(TarStreamTest, WriterLongNameRecord) {
  ListSource source;
  const std::string name = "/" + std::string(511, 'n');  // exactly 512 bytes
  Add(&source, name, Pattern(600, 2));
  Recorder rec;
  std::string stream = WriteAll(&source, &rec);
  ASSERT_EQ(stream.size(), 512u + 512u + 512u + 600u);
  EXPECT_EQ(stream[167], 'L');
  EXPECT_EQ(stream.substr(124, 12), std::string("00000001000\0", 12));
  EXPECT_EQ(stream.substr(0, 100), name.substr(0, 100));
  EXPECT_EQ(stream.substr(512, 512), name);
  EXPECT_EQ(stream[1024 + 167], '0');
  EXPECT_EQ(stream.substr(1024 + 124, 12), std::string("00000001130\0", 12));
  EXPECT_EQ(stream.substr(1024, 100), name.substr(0, 100));

  // 101 bytes: the record's data is padded with 411 zero bytes.
  ListSource source2;
  const std::string name2 = "/" + std::string(100, 'm');
  Add(&source2, name2, "x");
  stream = WriteAll(&source2, &rec);
  ASSERT_EQ(stream.size(), 512u * 3 + 1);
  EXPECT_EQ(stream.substr(512, 512), name2 + std::string(411, '\0'));
}

TEST_F(TarStreamTest, WriterSkipsWhatItCannotSend) {
  ListSource source;
  source.files.push_back({src_ + "/missing", "/missing", 5000000000LL});
  ASSERT_EQ(mkdir((src_ + "/dir").c_str(), 0700), 0);
  source.files.push_back({src_ + "/dir", "/dir", 7});
  ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0600), 0);
  source.files.push_back({src_ + "/fifo", "/fifo", 3});
  Add(&source, "/ok", "hello");
  Recorder rec;
  std::string stream = WriteAll(&source, &rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"skip /missing", "skip /dir", "skip /fifo",
                                                  "begin /ok", "end /ok"}));
  EXPECT_EQ(rec.skipped_bytes, 5000000010LL);  // 64-bit counts
  EXPECT_EQ(stream.size(), 512u + 5u);
}

// Beneath a base folder the writer sends each file with the mode it has,
// from one entry to the next, and never reads through a link or outside
// the base.
TEST_F(TarStreamTest, WriterReadsBeneathItsBase) {
  ASSERT_EQ(mkdir((src_ + "/sub").c_str(), 0700), 0);
  WriteFile(root_ + "/outside", "secret");
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (src_ + "/ln").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), (src_ + "/dirln").c_str()), 0);
  struct {
    std::string name;
    int mode;  // 0: no file of its own
  } cases[] = {{"/a", 0640}, {"/ln", 0}, {"/sub/b", 0755}, {"/dirln/outside", 0}, {"/c", 0600}};
  ListSource source;
  source.base = src_ + "/";
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.mode != 0) {
      WriteFile(src_ + c.name, c.name);
      ASSERT_EQ(0, chmod((src_ + c.name).c_str(), static_cast<mode_t>(c.mode)));
      want.push_back("begin " + c.name);
      want.push_back("end " + c.name);
    } else {
      want.push_back("skip " + c.name);
    }
    source.files.push_back({src_ + c.name, c.name, 0});
  }
  source.files.push_back({root_ + "/outside", "/outside", 0});  // not below the base
  want.push_back("skip /outside");
  Recorder rec;
  std::string stream = WriteAll(&source, &rec);
  EXPECT_EQ(rec.events, want);
  size_t at = 0;
  for (const auto& c : cases) {
    if (c.mode == 0) continue;
    SCOPED_TRACE(c.name);
    ASSERT_LE(at + 512, stream.size());
    char mode_field[9];
    snprintf(mode_field, sizeof(mode_field), "%07o", c.mode);
    EXPECT_EQ(std::string(mode_field, 8), stream.substr(at + 100, 8));
    EXPECT_EQ(c.name, stream.substr(at + 512, c.name.size()));
    at += 512 + c.name.size();  // the data follows its header unpadded
  }
  EXPECT_EQ(at, stream.size());
}

TEST_F(TarStreamTest, WriterFailsForGoodWhenFileShrinks) {
  ListSource source;
  Add(&source, "/shrinks", Pattern(10000, 3));
  Recorder rec;
  Buffer out(evbuffer_new());
  TarWriter writer(&rec, &source);
  ASSERT_EQ(writer.Write(out.get()), ERR_AGAIN);  // header with 10000 bytes
  ASSERT_EQ(truncate(source.files[0].real_path.c_str(), 100), 0);
  EXPECT_EQ(writer.Write(out.get()), ERR_OS_IO);
  size_t len = evbuffer_get_length(out.get());
  EXPECT_EQ(writer.Write(out.get()), ERR_GENERAL);
  EXPECT_EQ(evbuffer_get_length(out.get()), len);
}

// Files written by the writer come back with the same bytes and SHA-1s,
// whether the stream arrives whole or one byte at a time.
TEST_F(TarStreamTest, RoundTripWholeAndByteByByte) {
  RoundTrip(
      {
          {"/.yaltor.meta", Pattern(300, 4)},
          {"/empty.txt", ""},
          {"/one", "1"},
          {"/docs/a.txt", Pattern(4097, 5)},
          {"/docs/deep/er/big.bin", Pattern(70000, 6)},
          {"/" + std::string(99, 'h'), Pattern(10, 7)},
          {"/caf\xe9/\xff\xfe.txt", Pattern(33, 9)},  // names are bytes, UTF-8 or not
          {"/long/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/name",
           Pattern(513, 8)},
      },
      {0, 1, 777});

  // An empty stream is complete and reports nothing.
  Recorder rec;
  EXPECT_EQ(ReadAll("", 0, &rec), ERR_SUCCESS);
  EXPECT_TRUE(rec.events.empty());
}

std::string Entry(const std::string& name, const std::string& data, bool long_name = false) {
  TarHeader h;
  std::string out;
  if (long_name) {
    h.set_type_flag(kTarTypeLongName);
    h.SetSize(static_cast<int64_t>(name.size()));
    h.Finish();
    out.append(reinterpret_cast<const char*>(h.block()), 512);
    out += name;
    out.append((512 - name.size() % 512) % 512, '\0');
    h.Clear();
  } else {
    std::memcpy(h.block(), name.data(), name.size() < 100 ? name.size() : 100);
  }
  h.set_type_flag(kTarTypeFile);
  h.SetSize(static_cast<int64_t>(data.size()));
  h.Finish();
  out.append(reinterpret_cast<const char*>(h.block()), 512);
  return out + data;
}

// Hostile names are consumed and reported as skipped; nothing is created
// outside the destination, and the next entry is written normally.
TEST_F(TarStreamTest, ReaderRefusesUnsafeNames) {
  // name, long-name record, refused by the name check
  struct Case {
    std::string name;
    bool long_name;
    bool refused;
  } cases[] = {
      {"/../escape", false, true},
      {"/a/../../escape", false, true},
      {"..", false, true},
      {"escape", false, true},
      {"", false, true},
      {"//escape", false, true},
      {"/./escape", false, true},
      {"/sub/", false, true},
      {"/sub/.yttm12345/x", false, true},
      {"/.yttm", false, true},
      {"/sub/.yaltor.meta", false, true},
      {std::string("/ok\0/../../escape", 17), true, false},  // cut at the NUL: "/ok"
      {"/" + std::string(200, 'a') + "/../../escape", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = Entry(c.name, "evil", c.long_name) + Entry("/next", "fine");
    Recorder rec;
    ASSERT_EQ(ReadAll(stream, 0, &rec), ERR_SUCCESS);
    ASSERT_EQ(rec.events.size(), c.refused ? 3u : 4u);
    // A refused name never begins: skipped before anything touches the disk.
    if (c.refused) EXPECT_EQ(rec.events[0], "skip " + c.name);
    EXPECT_EQ(rec.events[rec.events.size() - 2], "begin /next");
    EXPECT_FALSE(Exists(root_ + "/escape"));
    EXPECT_FALSE(Exists(dst_ + "/escape"));
    EXPECT_FALSE(Exists(dst_ + "/sub"));
    EXPECT_FALSE(Exists(dst_ + "/.yttm"));
    EXPECT_EQ(ReadFile(dst_ + "/next"), "fine");
  }
  // The NUL-cut name became "/ok" and nothing else.
  EXPECT_EQ(ReadFile(dst_ + "/ok"), "evil");
}

TEST_F(TarStreamTest, ReaderStreamErrors) {
  const std::string good = Entry("/a", "0123456789");
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"cut inside a header", good.substr(0, 10)},
      {"cut inside data", good.substr(0, 515)},
      {"cut inside a long-name record", Entry("/" + std::string(600, 'l'), "x", true).substr(0, 900)},
      {"standard end blocks", good + std::string(1024, '\0')},
      {"long name of size 0", [] {
         TarHeader h;
         h.set_type_flag(kTarTypeLongName);
         h.SetSize(0);
         h.Finish();
         return std::string(reinterpret_cast<const char*>(h.block()), 512);
       }()},
      {"long name over the cap", [] {
         TarHeader h;
         h.set_type_flag(kTarTypeLongName);
         h.SetSize(kTarMaxLongName + 1);
         h.Finish();
         return std::string(reinterpret_cast<const char*>(h.block()), 512) +
                std::string(100 * 1024, 'l');
       }()},
      {"size field past int64", [] {
         TarHeader h;
         std::memcpy(h.block(), "/huge", 5);
         std::memcpy(h.block() + kTarSizeOff, "7777777777777777777777", 22);
         h.set_type_flag(kTarTypeFile);
         h.Finish();
         return std::string(reinterpret_cast<const char*>(h.block()), 512) + "data";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t step : {size_t(0), size_t(1)}) {
      Recorder rec;
      err_t r = ReadAll(c.stream, step, &rec);
      EXPECT_EQ(r, ERR_TAR);
    }
  }
  EXPECT_FALSE(Exists(dst_ + "/huge"));
}

// What lies at an entry's name before the entry comes: a file left by an
// earlier try, longer or shorter, is written anew from its start; a FIFO or
// a link there is never opened, the entry is skipped and what the link
// names is left as it was.
TEST_F(TarStreamTest, ReaderRewritesAFileLeftByAnEarlierTry) {
  const size_t large = static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  const std::string outside = root_ + "/outside";
  enum Left { kLonger, kShorter, kFifo, kLink };
  struct {
    std::string name;
    size_t size;
    Left left;
  } cases[] = {
      {"/a", 10, kLonger},           {"/deep/b", 10, kShorter}, {"/c", large + 3, kLonger},
      {"/deep/d", large + 3, kShorter}, {"/e", 10, kFifo},       {"/f", 10, kLink},
      {"/deep/g", large + 3, kLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'; mkdir -p '" + dst_ + "/deep'").c_str()), 0);
    WriteFile(outside, "keep");
    const std::string at = dst_ + c.name;
    if (c.left == kLonger) WriteFile(at, Pattern(c.size + 5000, 2));
    if (c.left == kShorter) WriteFile(at, "old");
    if (c.left == kFifo) ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
    if (c.left == kLink) ASSERT_EQ(0, symlink(outside.c_str(), at.c_str()));
    const std::string data = Pattern(c.size, 7);
    Recorder rec;
    for (size_t step : {size_t{0}, size_t{4096}}) {
      ASSERT_EQ(ERR_SUCCESS, ReadAll(Entry(c.name, data) + Entry("/next", "fine"), step, &rec));
    }
    std::string sha;
    Sha1Hex(data, &sha);
    const bool written = c.left == kLonger || c.left == kShorter;
    ASSERT_EQ(8u, rec.events.size());
    for (size_t i : {1, 5}) {
      EXPECT_EQ(written ? "end " + c.name + " " + sha : "skip " + c.name, rec.events[i]);
    }
    if (written) {
      EXPECT_TRUE(ReadFile(at) == data);
    }
    EXPECT_EQ("keep", ReadFile(outside));
    EXPECT_EQ("fine", ReadFile(dst_ + "/next"));
  }
}

TEST_F(TarStreamTest, ReaderWriteFailures) {
  const std::string stream = Entry("/a", "first") + Entry("/b", "second");

  // The disk is full: the stream fails.
  {
    internal::g_tar_write_fault = ENOSPC;
    Recorder rec;
    EXPECT_EQ(ReadAll(stream, 0, &rec), ERR_OS_IO);
    internal::g_tar_write_fault = 0;
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
  }
  // A file that cannot be created (a folder has its name) is skipped, and the
  // next one is written.
  {
    ASSERT_EQ(system(("mkdir -p '" + dst_ + "/a'").c_str()), 0);
    Recorder rec;
    ASSERT_EQ(ReadAll(stream, 0, &rec), ERR_SUCCESS);
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[1], "skip /a");
    EXPECT_EQ(rec.events[3].substr(0, 7), "end /b ");
    EXPECT_EQ(ReadFile(dst_ + "/b"), "second");
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
  }
  // A write that fails part way (the file size limit) is never reported as
  // received, and the next entry is written: a small entry, and a large one
  // (written on the receiver's own thread) that fails near its end.
  const size_t large = 2 * static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  for (std::pair<size_t, size_t> c : {std::make_pair(size_t(20000), size_t(8192)),
                                      std::make_pair(large, large - 1000)}) {
    SCOPED_TRACE(c.first);
    const std::string big = Entry("/big", Pattern(c.first, 9)) + Entry("/small", "tiny");
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = c.second;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Recorder rec;
    err_t r = ReadAll(big, 0, &rec);
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(r, ERR_SUCCESS);
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[1], "skip /big");
    EXPECT_EQ(rec.events[3].substr(0, 11), "end /small ");
    EXPECT_EQ(ReadFile(dst_ + "/small"), "tiny");
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
  }
}

// A tree root moved away while its in-flight folder receives, or before the
// folder was made: the stream fails and neither the root nor any folder
// above it is made again (a scan would take such a folder for the emptied
// tree).
TEST_F(TarStreamTest, ReaderNeverMakesTheFolderThatHoldsItsBase) {
  const std::string tree = root_ + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  {
    DirSource source(tree + "/.yttm12345");
    Recorder rec;
    TarParser parser(&source, &rec);
    Buffer in(evbuffer_new());
    const std::string first = Entry("/a", "first");
    evbuffer_add(in.get(), first.data(), first.size());
    ASSERT_EQ(parser.Parse(in.get()), ERR_AGAIN);
    EXPECT_EQ(ReadFile(tree + "/.yttm12345/a"), "first");
    ASSERT_EQ(rename(tree.c_str(), (root_ + "/moved").c_str()), 0);
    const std::string next = Entry("/dir/b", "next");
    evbuffer_add(in.get(), next.data(), next.size());
    EXPECT_EQ(parser.Parse(in.get()), ERR_OS_IO);
    EXPECT_FALSE(Exists(tree));
  }
  Recorder rec;
  EXPECT_EQ(ReadAll(Entry("/a", "x"), 0, &rec, root_ + "/gone/.yttm54321"), ERR_OS_IO);
  EXPECT_FALSE(Exists(root_ + "/gone"));
}

// Entries of kPipeMinEntry bytes and more are written and hashed on the
// receiver's own threads, with the same outcome however the input arrives:
// all at once, in pieces smaller than the pipe takes, in odd pieces.
TEST_F(TarStreamTest, LargeEntriesRoundTrip) {
  const size_t large = static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  RoundTrip(
      {
          {"/a.bin", Pattern(3 * large + 12345, 11)},
          {"/small", "x"},
          {"/dir/b.bin", Pattern(large, 12)},
          {"/last", Pattern(600, 13)},
      },
      {0, 5000, 100003});
}

// The delegate's mode and time are set on each written file before it is
// closed, small or piped, and the end report says so; a file the delegate
// gives nothing for is left as written.
TEST_F(TarStreamTest, ReaderStampsModeAndTimeBeforeTheFileCloses) {
  class Stamper : public Recorder {
   public:
    bool GetEntryMeta(const std::string& name, int32_t* mode, int64_t* mtime) override {
      if (name == "/plain") return false;
      *mode = name == "/big.bin" ? 0640 : 0400;
      *mtime = 1500000000123LL;
      return true;
    }
    void OnWrittenFileEnd(const std::string& real_path, const std::string& name,
                          const std::string& sha1, bool stamped) override {
      events.push_back(name + (stamped ? " stamped" : " as written"));
    }
  };
  const size_t large = static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  ListSource source;
  Add(&source, "/small", "tiny");
  Add(&source, "/big.bin", Pattern(2 * large + 7, 3));
  Add(&source, "/plain", "left alone");
  Recorder wrec;
  std::string stream = WriteAll(&source, &wrec);
  Stamper rec;
  ASSERT_EQ(ReadAll(stream, 70001, &rec), ERR_SUCCESS);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"begin /small", "/small stamped",
                                                  "begin /big.bin", "/big.bin stamped",
                                                  "begin /plain", "/plain as written"}));
  for (const char* name : {"/small", "/big.bin"}) {
    struct stat sb;
    ASSERT_EQ(0, stat((dst_ + name).c_str(), &sb)) << name;
    EXPECT_EQ(std::string(name) == "/big.bin" ? 0640u : 0400u, sb.st_mode & 0777) << name;
    EXPECT_EQ(1500000000, sb.st_mtim.tv_sec) << name;
    EXPECT_EQ(123000000, sb.st_mtim.tv_nsec) << name;
  }
  EXPECT_EQ(Pattern(2 * large + 7, 3), ReadFile(dst_ + "/big.bin"));
  struct stat sb;
  ASSERT_EQ(0, stat((dst_ + "/plain").c_str(), &sb));
  EXPECT_GT(sb.st_mtim.tv_sec, 1500000000);
}

// Over a real socket the data of a large entry is read straight into the
// pipe's blocks, never past the entry's end: whatever the sender's pieces,
// every file arrives byte-exact and its digest is that of the bytes on
// disk; a stream cut inside an entry or with a bad header after one fails
// without reporting anything it did not receive whole.
TEST_F(TarStreamTest, LargeEntriesOverASocket) {
  const size_t large = static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  const std::string a = Pattern(3 * large + 12345, 21), b = Pattern(large, 22);
  const std::string last = Pattern(600, 23);
  const std::string whole =
      Entry("/a.bin", a) + Entry("/s", "x") + Entry("/b.bin", b) + Entry("/last", last);
  std::string flipped = whole;
  flipped[512 + large + 7] ^= 0x20;
  std::string bad_header = Entry("/a.bin", a) + Entry("/s", "x");
  bad_header[512 + a.size() + 148] ^= 1;  // its checksum no longer matches
  auto sha = [](const std::string& data) {
    std::string hex;
    Sha1Hex(data, &hex);
    return hex;
  };
  struct Case {
    const char* what;
    std::string stream;
    err_t result;
    std::vector<std::string> events;
    // Read through a filter: the socket's bytes are not the stream's, and
    // the parser must never read the socket itself.
    bool inverted = false;
  } cases[] = {
      {"whole", whole, ERR_SUCCESS,
       {"begin /a.bin", "end /a.bin " + sha(a), "begin /s", "end /s " + sha("x"), "begin /b.bin",
        "end /b.bin " + sha(b), "begin /last", "end /last " + sha(last)}},
      {"whole, through a filter", whole, ERR_SUCCESS,
       {"begin /a.bin", "end /a.bin " + sha(a), "begin /s", "end /s " + sha("x"), "begin /b.bin",
        "end /b.bin " + sha(b), "begin /last", "end /last " + sha(last)},
       true},
      {"a byte changed on the way", flipped, ERR_SUCCESS,
       {"begin /a.bin", "end /a.bin " + sha(flipped.substr(512, a.size())), "begin /s",
        "end /s " + sha("x"), "begin /b.bin", "end /b.bin " + sha(b), "begin /last",
        "end /last " + sha(last)}},
      {"cut inside a large entry", whole.substr(0, 3 * 512 + a.size() + 1 + b.size() / 2),
       ERR_TAR, {"begin /a.bin", "end /a.bin " + sha(a), "begin /s", "end /s " + sha("x"),
                 "begin /b.bin"}},
      {"bad header after a large entry", bad_header, ERR_TAR,
       {"begin /a.bin", "end /a.bin " + sha(a)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    uint64_t socket_bytes = 0;
    EXPECT_EQ(c.result, ReadOverSocket(c.stream, &rec, &socket_bytes, c.inverted));
    EXPECT_EQ(c.events, rec.events);
    if (c.inverted) {
      EXPECT_EQ(0u, socket_bytes) << "the parser read past the filter";
    } else {
      EXPECT_GT(socket_bytes, 0u) << "the data never came straight from the socket";
    }
    if (c.result == ERR_SUCCESS) {
      EXPECT_TRUE(ReadFile(dst_ + "/a.bin") == c.stream.substr(512, a.size()));
      EXPECT_TRUE(ReadFile(dst_ + "/b.bin") == b);
      EXPECT_EQ("x", ReadFile(dst_ + "/s"));
      EXPECT_TRUE(ReadFile(dst_ + "/last") == last);
      EXPECT_EQ(static_cast<int64_t>(a.size() + 1 + b.size() + last.size()), rec.bytes);
    }
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
  }
}

// A writer whose output drains straight into a socket on 127.0.0.1 hands
// the content of large files over as parts of the files, which the system
// sends from its cache when the socket takes them: the peer gets the very
// stream an in-memory writer makes, though every file is closed before its
// parts go out; a file cut short after its parts were queued ends the
// connection short of the stream, never with other bytes in their place.
// A small file is read when it is queued, and goes out as it was then.
TEST_F(TarStreamTest, WriterOverASocketSendsTheFilesFromTheirParts) {
  const size_t step = static_cast<size_t>(kTarWriteStep);
  const std::string big = Pattern(3 * step + 777, 31), small = Pattern(1000, 32);
  struct Case {
    const char* what;
    // This file is cut to this many bytes once everything is queued; -1
    // leaves the files as they are.
    size_t file;
    int64_t cut_to;
    // Whether the stream is then sent whole: a small file was read into
    // memory when it was queued.
    bool whole;
  } cases[] = {{"files left as they are", 0, -1, true},
               {"the large file cut short", 0, 5000, false},
               {"the small file cut short", 2, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListSource source, memory;
    for (ListSource* s : {&source, &memory}) {
      s->files.clear();
      Add(s, "/big", big);
      Add(s, "/empty", "");
      Add(s, "/small", small);
    }
    Recorder mrec;
    const std::string expected = WriteAll(&memory, &mrec);

    int sender = -1, receiver = -1;
    ConnectOverLoopback(&sender, &receiver);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    std::string received;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = recv(receiver, buf, sizeof(buf), 0)) > 0) received.append(buf, n);
    });

    event_base* base = event_base_new();
    evutil_make_socket_nonblocking(sender);
    bufferevent* bev = bufferevent_socket_new(base, sender, BEV_OPT_CLOSE_ON_FREE);
    Recorder rec;
    TarWriter writer(&rec, &source);
    err_t r;
    while ((r = writer.Write(bev)) == ERR_AGAIN) {
    }
    EXPECT_EQ(ERR_SUCCESS, r);
    EXPECT_EQ(expected.size(), evbuffer_get_length(bufferevent_get_output(bev)));
    if (c.cut_to >= 0) {
      ASSERT_EQ(0, truncate(source.files[c.file].real_path.c_str(), c.cut_to));
    }
    bool failed = false;
    struct Flush {
      event_base* base;
      bool* failed;
    } flush{base, &failed};
    bufferevent_setcb(
        bev, nullptr,
        [](bufferevent* b, void* arg) {
          if (evbuffer_get_length(bufferevent_get_output(b)) == 0) {
            event_base_loopbreak(static_cast<Flush*>(arg)->base);
          }
        },
        [](bufferevent*, short, void* arg) {
          Flush* f = static_cast<Flush*>(arg);
          *f->failed = true;
          event_base_loopbreak(f->base);
        },
        &flush);
    bufferevent_enable(bev, EV_WRITE);
    event_base_dispatch(base);
    bufferevent_free(bev);  // closes the sender: the reader sees the end
    event_base_free(base);
    reader.join();
    close(receiver);
    if (c.whole) {
      EXPECT_FALSE(failed);
      EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    } else {
      EXPECT_TRUE(failed);
      EXPECT_LT(received.size(), expected.size());
      EXPECT_TRUE(expected.compare(0, received.size(), received) == 0)
          << "bytes other than the stream's arrived";
    }
  }
}

// Byte progress reaches the delegate a few times a second at most, however
// small the pieces the input comes in, and adds up to every byte of each
// entry before the entry's end is reported.
TEST_F(TarStreamTest, ProgressIsReportedAFewTimesASecond) {
  class Counter : public Recorder {
   public:
    int calls = 0;
    void OnBytesReceived(const std::string&, const std::string& name, int32_t count) override {
      ++calls;
      bytes += count;
      per_entry[name] += count;
    }
    void OnFileEnd(const std::string& p, const std::string& name,
                   const std::string& sha1) override {
      ended[name] = per_entry[name];
      Recorder::OnFileEnd(p, name, sha1);
    }
    std::map<std::string, int64_t> per_entry, ended;
  };
  const size_t big = 24 * static_cast<size_t>(TarEntryReceiver::kPipeMinEntry);
  const std::string stream =
      Entry("/big", Pattern(big, 31)) + Entry("/small", Pattern(70000, 32));
  Counter rec;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ERR_SUCCESS, ReadAll(stream, 4096, &rec));
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(static_cast<int64_t>(big), rec.ended["/big"]);
  EXPECT_EQ(70000, rec.ended["/small"]);
  EXPECT_EQ(static_cast<int64_t>(big + 70000), rec.bytes);
  // One at the start and the end of each entry, one per interval between.
  EXPECT_LE(rec.calls, 4 + ms / TarEntryReceiver::kProgressIntervalMs) << ms << " ms";
}

// The sender's byte progress likewise: a few reports a second at most
// however many steps a file takes, and every byte of a file reported before
// its end.
TEST_F(TarStreamTest, SentProgressIsReportedAFewTimesASecond) {
  class Counter : public Recorder {
   public:
    int calls = 0;
    std::map<std::string, int64_t> ended;
    void OnBytesSent(int32_t count) override {
      ++calls;
      Recorder::OnBytesSent(count);
    }
    void OnFileEnd(const std::string& p, const std::string& name) override {
      ended[name] = bytes;
      Recorder::OnFileEnd(p, name);
    }
  };
  const size_t big = 64 * static_cast<size_t>(kTarWriteStep) + 3;
  ListSource source;
  Add(&source, "/big", Pattern(big, 41));
  Add(&source, "/small", Pattern(7000, 42));
  Counter rec;
  int steps = 0;
  auto t0 = std::chrono::steady_clock::now();
  WriteAll(&source, &rec, &steps);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(static_cast<int64_t>(big), rec.ended["/big"]);
  EXPECT_EQ(static_cast<int64_t>(big + 7000), rec.ended["/small"]);
  EXPECT_EQ(static_cast<int64_t>(big + 7000), rec.bytes);
  EXPECT_GT(steps, 64);
  // One at the end of each file, one per interval between.
  EXPECT_LE(rec.calls, 2 + ms / TarWriter::kProgressIntervalMs) << ms << " ms";
}

TEST_F(TarStreamTest, LargeEntryFailures) {
  const std::string big = Pattern(2 * static_cast<size_t>(TarEntryReceiver::kPipeMinEntry), 14);
  const std::string stream = Entry("/big", big) + Entry("/small", "tiny");

  // The disk is full: the stream fails, and the entry is not reported.
  {
    internal::g_tar_write_fault = ENOSPC;
    Recorder rec;
    EXPECT_EQ(ReadAll(Entry("/big", big), 65536, &rec), ERR_OS_IO);
    EXPECT_EQ(rec.events, std::vector<std::string>{"begin /big"});
    internal::g_tar_write_fault = 0;
    ASSERT_EQ(system(("rm -rf '" + dst_ + "'").c_str()), 0);
  }
  // The stream ends inside the entry: a failure, and the entry is never
  // reported as received.
  {
    Recorder rec;
    EXPECT_EQ(ReadAll(stream.substr(0, 512 + big.size() / 2), 65536, &rec), ERR_TAR);
    EXPECT_EQ(rec.events, std::vector<std::string>{"begin /big"});
  }
  // The parser goes away inside the entry (a dropped connection): its
  // threads stop and nothing is reported.
  {
    DirSource source(dst_);
    Recorder rec;
    {
      TarParser parser(&source, &rec);
      Buffer in(evbuffer_new());
      evbuffer_add(in.get(), stream.data(), 512 + big.size() / 3);
      EXPECT_EQ(parser.Parse(in.get()), ERR_AGAIN);
    }
    EXPECT_EQ(rec.events, std::vector<std::string>{"begin /big"});
  }
}

}  // namespace
}  // namespace yt
