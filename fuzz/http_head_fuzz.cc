// Request and reply heads from arbitrary bytes: the parsers must stay inside
// their caps, and a head fed in pieces must parse exactly like one fed whole.
#include <event2/buffer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/transfer/http_head.h"

namespace {

// Adds the bytes step at a time and parses after each piece, stopping at the first result other
// than ERR_AGAIN. Empty input never reaches Parse and yields ERR_AGAIN.
template <typename Head>
yt::err_t Feed(const uint8_t* data, size_t size, size_t step, Head* head, size_t* left) {
  evbuffer* in = evbuffer_new();
  yt::err_t r = yt::ERR_AGAIN;
  for (size_t i = 0; i < size && r == yt::ERR_AGAIN; i += step) {
    // The last piece may be shorter than step.
    size_t n = size - i < step ? size - i : step;
    evbuffer_add(in, data + i, n);
    r = head->Parse(in);
  }
  *left = evbuffer_get_length(in);
  evbuffer_free(in);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Steps run from 1 to 7: a first byte of 9 gives 9 % 7 + 1 = 3. That byte is then dropped and is
  // not part of the head.
  size_t step = data[0] % 7 + 1;
  ++data;
  --size;

  yt::HttpRequestHead whole, pieces;
  size_t left_whole = 0, left_pieces = 0;
  // A step larger than the input makes a single pass with everything in it.
  yt::err_t a = Feed(data, size, size + 1, &whole, &left_whole);
  yt::err_t b = Feed(data, size, step, &pieces, &left_pieces);
  if (a != b) abort();
  // Fields are compared only after success; a failed or unfinished parse has to match in its
  // result alone.
  if (a == yt::ERR_SUCCESS) {
    if (whole.method != pieces.method || whole.uri != pieces.uri ||
        whole.remote_tree_uuid != pieces.remote_tree_uuid ||
        whole.local_tree_uuid != pieces.local_tree_uuid ||
        whole.total_size != pieces.total_size || whole.total_files != pieces.total_files) {
      abort();
    }
    if (whole.method.size() > 4 || whole.uri.size() > 40 || whole.remote_tree_uuid.size() > 256 ||
        whole.local_tree_uuid.size() > 256 || whole.total_size < 0 || whole.total_files < 0) {
      abort();
    }
  }

  // The same bytes are read again as a reply, with fresh heads and buffers.
  yt::HttpResponseHead reply_whole, reply_pieces;
  a = Feed(data, size, size + 1, &reply_whole, &left_whole);
  b = Feed(data, size, step, &reply_pieces, &left_pieces);
  if (a != b) abort();
  if (a == yt::ERR_SUCCESS && reply_whole.status != reply_pieces.status) abort();
  return 0;
}
