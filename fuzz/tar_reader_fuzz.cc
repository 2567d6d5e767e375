// Tar streams from arbitrary bytes, written into a scratch folder: the
// reader must stay inside its caps and its folder, and a stream fed in small
// pieces must give the same result and reports as one fed whole.
#include <event2/buffer.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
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

yt::err_t Run(const uint8_t* data, size_t size, size_t step, Recorder* rec) {
  yt::OsDeleteDirectories(g_dir, false);
  Source source;
  yt::TarParser parser(&source, rec);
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
  Recorder whole, pieces;
  yt::err_t a = Run(data + 1, size - 1, size, &whole);
  yt::err_t b = Run(data + 1, size - 1, step, &pieces);
  if (a != b || whole.events != pieces.events) abort();
  yt::OsDeleteDirectories(g_dir, false);
  return 0;
}
