// Throughput of the tar stream: the writer's steps out of a real
// file, and the reader writing and hashing the entry back to disk.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "kernel/runtime/os_file.h"
#include "kernel/transfer/tar_parser.h"
#include "kernel/transfer/tar_writer.h"

namespace {

// Measures the tar writer and the tar reader apart, on a source file of 1 MiB or 64 MiB.
// MakeStream creates that file and runs the writer over it to get the whole stream in memory;
// BM_TarWrite goes on to use just the file, BM_TarRead just the stream. OneFile tells the writer
// what to pack and ToDir tells the reader where to put it. Each benchmark works in its own
// temporary folder and deletes it after its loop.
std::string MakeDir() {
  char tmpl[] = "/tmp/yt_tar_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  return tmpl;
}

// Offers a single entry: the first GetNextFile call fills it in and sets done_, the next returns
// false to end the list. It cannot be rewound, so each writer needs a new one.
class OneFile : public yt::ITarWriterDataSource {
 public:
  explicit OneFile(const std::string& path) : path_(path) {}
  bool GetNextFile(std::string* real_path, std::string* name, std::string* alias,
                   int64_t* expected) override {
    if (done_) return false;
    done_ = true;
    *real_path = path_;
    *name = "/data.bin";
    alias->clear();
    *expected = 0;
    return true;
  }

 private:
  std::string path_;
  bool done_ = false;
};

class ToDir : public yt::ITarParserDataSource {
 public:
  explicit ToDir(const std::string& dir) : dir_(dir) {}
  std::string GetBaseDir(const std::string&) override { return dir_; }
  // The name is appended as it is, so it must bring its own leading slash: "/data.bin" lands at
  // dir_ + "/data.bin".
  std::string GetRealPath(const std::string& name) override { return dir_ + name; }
  std::string GetAlias(const std::string&) override { return ""; }

 private:
  std::string dir_;
};

std::string MakeStream(const std::string& dir, size_t bytes) {
  std::string path = dir + "/src.bin";
  yt::OsFile f;
  if (f.Open(path, "wb") != 0) abort();
  std::string block(1 << 20, 'x');
  for (size_t left = bytes; left > 0;) {
    size_t n = left < block.size() ? left : block.size();
    f.WriteBuf(block.data(), n);
    left -= n;
  }
  f.Close();
  OneFile source(path);
  yt::TarWriter writer(nullptr, &source);
  evbuffer* out = evbuffer_new();
  // Each call adds a step's output and ERR_AGAIN asks for another. Nothing is drained here, so the
  // full stream gathers in out.
  while (writer.Write(out) == yt::ERR_AGAIN) {
  }
  std::string stream(evbuffer_get_length(out), '\0');
  evbuffer_remove(out, &stream[0], stream.size());
  evbuffer_free(out);
  return stream;
}

// One Write call per step, the output drained as a socket would.
void BM_TarWrite(benchmark::State& state) {
  std::string dir = MakeDir();
  // Called for the src.bin it leaves in dir; the returned stream is not needed.
  MakeStream(dir, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    OneFile source(dir + "/src.bin");
    yt::TarWriter writer(nullptr, &source);
    evbuffer* out = evbuffer_new();
    while (writer.Write(out) == yt::ERR_AGAIN) {
      // Dropping the output at 64 KiB keeps a 64 MiB entry from piling up in memory.
      if (evbuffer_get_length(out) >= 65536) evbuffer_drain(out, evbuffer_get_length(out));
    }
    evbuffer_free(out);
  }
  // Counts the file's own bytes, without the headers and padding that tar adds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  yt::OsDeleteDirectories(dir, true);
}
BENCHMARK(BM_TarWrite)->Arg(1 << 20)->Arg(64 << 20);

// The stream arrives in 16 KiB reads; the entry is written and hashed.
void BM_TarRead(benchmark::State& state) {
  std::string dir = MakeDir();
  std::string stream = MakeStream(dir, static_cast<size_t>(state.range(0)));
  ToDir target(dir + "/out");
  for (auto _ : state) {
    yt::TarParser parser(&target, nullptr);
    evbuffer* in = evbuffer_new();
    for (size_t i = 0; i < stream.size(); i += 16384) {
      // The last read is cut to what remains, since the stream need not be a multiple of 16384.
      size_t n = stream.size() - i < 16384 ? stream.size() - i : 16384;
      evbuffer_add(in, stream.data() + i, n);
      parser.Parse(in);
    }
    // The result is checked once per stream, so a run whose entry did not end well aborts instead
    // of giving a figure.
    if (parser.ParseEof(in) != yt::ERR_SUCCESS) abort();
    evbuffer_free(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  yt::OsDeleteDirectories(dir, true);
}
BENCHMARK(BM_TarRead)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
