#include <openssl/evp.h>

#include <memory>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/error.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"

namespace yt {

err_t FileSha1(const std::string& path, std::string* out) {
  OsFile file;
  if (file.Open(path, "rb") != 0) return ERR_OS_IO;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return ERR_OS_IO;
  constexpr size_t kBlock = 32768;
  std::string block;
  for (;;) {
    block.resize(kBlock);
    file.Read(&block);
    if (block.size() == kBlock) {
      if (IsAborted()) return ERR_OS_IO;
      if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) return ERR_OS_IO;
      continue;
    }
    if (!file.IsEof()) return ERR_OS_IO;
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) return ERR_OS_IO;
    break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 20) return ERR_OS_IO;
  Sha1ToHex(digest, out);
  return ERR_SUCCESS;
}

err_t FileSha1(const std::string& path, const std::string& /*alias*/, std::string* out) {
  return FileSha1(path, out);
}

}  // namespace yt
