// A release key pair made for one test run, to sign packages the way the
// release does.
#ifndef YT_UPDATER_TEST_SIGNING_H_
#define YT_UPDATER_TEST_SIGNING_H_

#include <string>

#include <openssl/evp.h>

namespace yt {

class TestReleaseKey {
 public:
  TestReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestReleaseKey() { EVP_PKEY_free(key_); }
  TestReleaseKey(const TestReleaseKey&) = delete;
  TestReleaseKey& operator=(const TestReleaseKey&) = delete;

  // The public key as the setting holds it.
  std::string PublicHex() const {
    unsigned char raw[32];
    size_t len = sizeof(raw);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_, raw, &len) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < len; ++i) {
      hex += kHex[raw[i] >> 4];
      hex += kHex[raw[i] & 15];
    }
    return hex;
  }

  std::string Sign(const std::string& data) const {
    unsigned char sig[64];
    size_t len = sizeof(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(sig), len) : std::string();
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace yt

#endif  // YT_UPDATER_TEST_SIGNING_H_
