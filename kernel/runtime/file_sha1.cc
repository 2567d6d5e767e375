#include <openssl/evp.h>

#include <memory>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

// Files up to this size are read with one call into a buffer sized from
// their length; larger ones in blocks of this size.
constexpr size_t kBlock = 256 * 1024;

// The digest of an open file, read from where it stands (its start).
err_t OpenFileSha1(OsFile* file, std::string* out) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return ERR_OS_IO;
  // One buffer per thread: scans hash on several threads at once.
  thread_local std::unique_ptr<char[]> buffer(new char[kBlock + 1]);
  char* buf = buffer.get();
  int64_t expected = file->OpenLength();
  if (expected >= 0 && static_cast<uint64_t>(expected) < kBlock) {
    // One byte more than the length: a file that is still that long reads
    // short once, which is its end.
    int64_t n = file->ReadOnce(buf, static_cast<size_t>(expected) + 1);
    if (n < 0) return ERR_OS_IO;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return ERR_OS_IO;
    if (n != expected && n != 0) {
      // It grew or shrank meanwhile: read on to its real end.
      expected = -1;
    }
  } else {
    expected = -1;
  }
  while (expected < 0 && !file->IsEof()) {
    int64_t n = file->ReadBuf(buf, kBlock);
    if (n < static_cast<int64_t>(kBlock) && !file->IsEof()) return ERR_OS_IO;
    if (n == static_cast<int64_t>(kBlock) && IsAborted()) return ERR_OS_IO;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return ERR_OS_IO;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 20) return ERR_OS_IO;
  Sha1ToHex(digest, out);
  return ERR_SUCCESS;
}

}  // namespace

err_t FileSha1(const std::string& path, std::string* out) {
  if (IsAborted()) return ERR_OS_IO;
  OsFile file;
  if (file.Open(path, "rb") != 0) return ERR_OS_IO;
  return OpenFileSha1(&file, out);
}

err_t FileSha1Beneath(const std::string& root, const std::string& path, std::string* out) {
  if (IsAborted()) return ERR_OS_IO;
  OsFile file;
  if (file.OpenBeneath(root, path, "rb") != 0) return ERR_OS_IO;
  return OpenFileSha1(&file, out);
}

err_t FileSha1(const std::string& path, const std::string& /*alias*/, std::string* out) {
  return FileSha1(path, out);
}

}  // namespace yt
