/*
 * Encrypts and decrypts whole message frames with AES-128-CBC and derives the account key and the
 * account token from text. Encrypt and Decrypt share Run, which builds a fresh OpenSSL context and
 * output buffer for each call and hands the buffer to the output frame only after the final step
 * succeeds. GenCipherKey yields either a key of the length Cipher accepts or an empty string,
 * which Cipher then refuses.
 */
#include "kernel/runtime/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {

namespace {

// Mixed into every account token; the same on every device of this system.
const char kTokenWord[] = "yaltor";

// Run allocates with malloc, so the matching release is free.
void ReleaseBuffer(void* data, void* /*hint*/) { free(data); }

}  // namespace

Cipher::Cipher(const std::string& key) : has_key_(key.size() == kCipherKeySize) {
  memset(key_, 0, sizeof(key_));
  if (has_key_) memcpy(key_, key.data(), kCipherKeySize);
}

// A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
Cipher::~Cipher() { OPENSSL_cleanse(key_, sizeof(key_)); }

err_t Cipher::Encrypt(ZmqMsg* in, ZmqMsg* out) { return Run(true, in, out); }

err_t Cipher::Decrypt(ZmqMsg* in, ZmqMsg* out) { return Run(false, in, out); }

err_t Cipher::Run(bool encrypt, ZmqMsg* in, ZmqMsg* out) {
  if (!has_key_) return ERR_CRYPTO;
  size_t in_size = in->Size();
  // One update call takes an int length, and the output needs a block more.
  if (in_size > static_cast<size_t>(INT_MAX) - kCipherBlockSize) return ERR_CRYPTO;
  static const unsigned char kZeroIv[16] = {0};

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return ERR_CRYPTO;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key_, kZeroIv)
                   : EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key_, kZeroIv);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return ERR_CRYPTO;
  }
  // One spare block is enough either way: 20 bytes encrypt to 32, within the 36 allocated, and
  // decrypting never yields more than its input.
  unsigned char* buf = static_cast<unsigned char*>(malloc(in_size + kCipherBlockSize));
  if (buf == nullptr) {
    YT_LOGE(encrypt ? "new for out_data fail." : "malloc for out_data fail.");
    EVP_CIPHER_CTX_free(ctx);
    return ERR_NEW;
  }
  const unsigned char* src = static_cast<const unsigned char*>(in->Data());
  int len = 0;
  int tail = 0;
  ok = encrypt ? EVP_EncryptUpdate(ctx, buf, &len, src, static_cast<int>(in_size))
               : EVP_DecryptUpdate(ctx, buf, &len, src, static_cast<int>(in_size));
  // Update may hold back the last block for the final call: 32 bytes that decrypt to 20 give len
  // 16 here and tail 4 below.
  if (ok == 1) {
    ok = encrypt ? EVP_EncryptFinal_ex(ctx, buf + len, &tail)
                 : EVP_DecryptFinal_ex(ctx, buf + len, &tail);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) {
    // Whatever was decrypted before the padding check failed is dropped.
    OPENSSL_cleanse(buf, in_size + kCipherBlockSize);
    free(buf);
    return ERR_CRYPTO;
  }
  // From here the frame owns the buffer and gives it back through ReleaseBuffer, so this path does
  // not free it.
  out->Rebuild(buf, static_cast<size_t>(len + tail), ReleaseBuffer);
  return ERR_SUCCESS;
}

std::string GenCipherKey(const std::string& text) {
  // Bytes after an embedded zero do not count: a four-byte text "ab", zero, "c" gives n = 2 and
  // the same key as "ab".
  size_t n = strnlen(text.c_str(), text.size());
  unsigned char key[EVP_MAX_KEY_LENGTH];
  int got = EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), nullptr,
                           reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(n), 2, key, nullptr);
  std::string out;
  if (got == static_cast<int>(kCipherKeySize)) {
    out.assign(reinterpret_cast<const char*>(key), kCipherKeySize);
  } else {
    YT_LOGE("EVP_BytesToKey fail.");
  }
  OPENSSL_cleanse(key, sizeof(key));
  return out;
}

std::string GenAccountToken(const std::string& name, const std::string& passwd) {
  std::string text = name;
  text += passwd;
  text += kTokenWord;
  std::string token;
  Sha1Hex(text, &token);
  // The joined text holds the password, so it is wiped once the hash is taken.
  WipeString(&text);
  return token;
}

void WipeString(std::string* s) {
  // clear() alone need not erase the old bytes, so they are overwritten first, while size() still
  // covers them.
  if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
  s->clear();
}

}  // namespace yt
