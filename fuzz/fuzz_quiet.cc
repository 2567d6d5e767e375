// Linked into every fuzz program: the protobuf library's own log lines (for
// example on a message it cannot parse) would flood the fuzzer's output.
#include <google/protobuf/stubs/logging.h>

namespace {

struct Quiet {
  Quiet() { google::protobuf::SetLogHandler(nullptr); }
} quiet;

}  // namespace
