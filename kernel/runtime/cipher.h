// The body cipher between devices of one account and the account's derived
// values. Everything here is on the wire: AES-128-CBC with an all-zero IV and
// PKCS#7 padding, one cipher per message, under a key derived from the account
// name alone; and the account token devices show each other. Keep the
// derivations in this one place so a later protocol version can replace them
// together.
//
// Known weakness of the scheme: the key follows from the account name by
// public hashing, the IV never changes and nothing authenticates the body.
// It keeps strangers' devices apart; it is not confidentiality against anyone
// who learns the account's public info hash.
#ifndef YT_KERNEL_RUNTIME_CIPHER_H_
#define YT_KERNEL_RUNTIME_CIPHER_H_

#include <string>

#include "kernel/runtime/error.h"

namespace yt {

class ZmqMsg;

// Length of the account key and of the cipher's block.
constexpr size_t kCipherKeySize = 16;
constexpr size_t kCipherBlockSize = 16;

// One message's cipher. The key is copied (and wiped on destruction); a key
// that is not exactly 16 bytes, the empty key of a device without account
// included, makes every operation refuse with ERR_CRYPTO.
class Cipher {
 public:
  explicit Cipher(const std::string& key);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // The output frame receives 16 * (n / 16 + 1) bytes for an input of n.
  // ERR_CRYPTO on any cipher failure, ERR_NEW when the buffer cannot be had;
  // the output frame is untouched on failure.
  err_t Encrypt(ZmqMsg* in, ZmqMsg* out);
  // ERR_CRYPTO for a length that is not a whole number of blocks or for bad
  // padding (a body under another key), ERR_NEW as above.
  err_t Decrypt(ZmqMsg* in, ZmqMsg* out);

 private:
  err_t Run(bool encrypt, ZmqMsg* in, ZmqMsg* out);

  unsigned char key_[kCipherKeySize];
  bool has_key_;
};

// The account key of a text (its bytes up to the first zero byte):
// EVP_BytesToKey with AES-128-CBC, SHA-1, no salt, count 2, i.e. the first
// 16 bytes of SHA-1(SHA-1(text)).
std::string GenCipherKey(const std::string& text);

// The account token of an account name and password: 40 lower-case hex
// characters of SHA-1 over name + password + the system's fixed word.
std::string GenAccountToken(const std::string& name, const std::string& passwd);

// Overwrites a string's bytes before it is released.
void WipeString(std::string* s);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_CIPHER_H_
