// Tar streams from arbitrary bytes, written into a scratch folder: the
// reader must stay inside its caps and its folder, and a stream fed in small
// pieces, or read from a socket (where a large entry's data is read past
// the input buffer), must give the same result, reports and files as one
// fed whole. Fed whole, every entry is written inline; in the other two
// runs entries from a few bytes up go through the pipe that large entries
// take, so that short inputs reach it.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/runtime/os_file.h"
#include "kernel/transfer/tar_parser.h"

namespace {

std::string g_dir;

class Source : public yt::ITarParserDataSource {
 public:
  std::string GetBaseDir(const std::string&) override { return g_dir; }
  std::string GetRealPath(const std::string& name) override { return g_dir + name; }
  std::string GetAlias(const std::string&) override { return ""; }
};

class Recorder : public yt::ITarParserDelegate {
 public:
  std::vector<std::string> events;
  void OnParseStart(const std::string&) override {}
  void OnParseStop(const std::string&) override {}
  void OnFileBegin(const std::string& real, const std::string& name) override {
    if (real.compare(0, g_dir.size() + 1, g_dir + "/") != 0) abort();
    events.push_back("b" + name);
  }
  void OnFileEnd(const std::string&, const std::string& name, const std::string& sha) override {
    events.push_back("e" + name + sha);
  }
  void OnFileSkip(const std::string&, const std::string& name) override {
    events.push_back("s" + name);
  }
  void OnBytesReceived(const std::string&, const std::string&, int32_t count) override {
    if (count <= 0) abort();
  }
};

// Every file below the scratch folder with its bytes.
std::map<std::string, std::string> g_files;
std::map<std::string, std::string> Files() {
  g_files.clear();
  nftw(
      g_dir.c_str(),
      [](const char* path, const struct stat*, int type, struct FTW*) {
        if (type == FTW_F) {
          std::ifstream in(path, std::ios::binary);
          std::stringstream bytes;
          bytes << in.rdbuf();
          g_files[path] = bytes.str();
        }
        return 0;
      },
      16, FTW_PHYS);
  return g_files;
}

yt::err_t Run(const uint8_t* data, size_t size, size_t step, int64_t pipe_min, Recorder* rec) {
  yt::OsDeleteDirectories(g_dir, false);
  Source source;
  yt::TarParser parser(&source, rec);
  parser.set_pipe_min_entry(pipe_min);
  evbuffer* in = evbuffer_new();
  yt::err_t r = yt::ERR_AGAIN;
  for (size_t i = 0; i < size && r == yt::ERR_AGAIN; i += step) {
    evbuffer_add(in, data + i, size - i < step ? size - i : step);
    r = parser.Parse(in);
  }
  if (r == yt::ERR_AGAIN) r = parser.ParseEof(in);
  evbuffer_free(in);
  return r;
}

// The stream through a socket pair, read a few bytes at a time into the
// input buffer as a connection's reads would, with the parser free to read
// the socket itself. Inputs larger than the socket holds are left out.
bool RunOverSocket(const uint8_t* data, size_t size, size_t step, int64_t pipe_min,
                   Recorder* rec, yt::err_t* result) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  bool sent = send(fds[0], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  shutdown(fds[0], SHUT_WR);
  if (!sent) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  yt::OsDeleteDirectories(g_dir, false);
  Source source;
  yt::TarParser parser(&source, rec);
  parser.set_pipe_min_entry(pipe_min);
  event_base* base = event_base_new();
  evutil_make_socket_nonblocking(fds[1]);
  bufferevent* bev = bufferevent_socket_new(base, fds[1], 0);
  yt::err_t r = yt::ERR_AGAIN;
  evbuffer* in = bufferevent_get_input(bev);
  while (r == yt::ERR_AGAIN) {
    // The connection's own read, which thaws the input's end around it.
    evbuffer_unfreeze(in, 0);
    int got = evbuffer_read(in, fds[1], static_cast<int>(step));
    evbuffer_freeze(in, 0);
    r = got > 0 ? parser.Parse(bev) : parser.ParseEof(bev);
  }
  bufferevent_free(bev);
  event_base_free(base);
  close(fds[0]);
  close(fds[1]);
  *result = r;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/yt_tar_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    atexit([] { yt::OsDeleteDirectories(g_dir, true); });
  }
  if (size == 0) return 0;
  size_t step = data[0] % 13 + 1;
  const int64_t pipe_min = data[0] / 13 * 32 + 1;
  Recorder whole, pieces;
  yt::err_t a = Run(data + 1, size - 1, size, yt::TarEntryReceiver::kPipeMinEntry, &whole);
  const std::map<std::string, std::string> files = Files();
  yt::err_t b = Run(data + 1, size - 1, step, pipe_min, &pieces);
  if (a != b || whole.events != pieces.events || Files() != files) abort();
  Recorder socket_read;
  yt::err_t c;
  if (RunOverSocket(data + 1, size - 1, step, pipe_min, &socket_read, &c) &&
      (a != c || whole.events != socket_read.events || Files() != files)) {
    abort();
  }
  yt::OsDeleteDirectories(g_dir, false);
  return 0;
}
