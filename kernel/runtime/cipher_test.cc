/*
 * Pins the key derivation, the AES-128-CBC output and the account token to answers worked out with
 * other tools, so a change of format shows up even when Encrypt and Decrypt still agree with each
 * other. A key goes from GenCipherKey into a Cipher, messages go through it, and Hex and Bytes
 * turn the results into strings to compare. The failure cases check the other half of the
 * contract: an error code comes back and the output message keeps its content.
 */
#include "kernel/runtime/cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"

namespace yt {
namespace {

// Expected bytes from the openssl command line:
//   printf '%s' "$NAME" | openssl dgst -sha1 -binary | openssl dgst -sha1
//   printf "$BODY" | openssl enc -aes-128-cbc -K $KEY -iv 000...0 | xxd -p
const char kName[] = "correct horse 42";
// The digest has 20 bytes and AES-128 takes 16, so these 32 digits are its first 16 bytes and the
// last four are dropped.
const char kKeyHex[] = "3769f88264c1f02bc42312910116441a";

std::string Hex(ZmqMsg* m) {
  std::string out;
  HexEncode('x', m->Data(), m->Size(), &out);
  return out;
}

// Built from pointer and size, so zero bytes inside or at the end of the message are kept and
// compared.
std::string Bytes(ZmqMsg* m) { return std::string(static_cast<char*>(m->Data()), m->Size()); }

TEST(CipherTest, AccountKeyIsDoubleSha1) {
  std::string key = GenCipherKey(kName);
  ASSERT_EQ(16u, key.size());
  std::string hex;
  HexEncode('x', key, &hex);
  EXPECT_EQ(kKeyHex, hex);

  // The empty name: SHA-1(SHA-1("")) = be1bdec0aa74b4dcb079943e70528096...
  HexEncode('x', GenCipherKey(""), &(hex = ""));
  EXPECT_EQ("be1bdec0aa74b4dcb079943e70528096", hex);
  // Only the bytes before the first zero count.
  EXPECT_EQ(key, GenCipherKey(std::string(kName) + std::string("\0tail", 5)));
}

TEST(CipherTest, KnownAnswersAndPaddingLengths) {
  std::string key = GenCipherKey(kName);
  struct Case {
    std::string plain;
    const char* cipher_hex;
  } cases[] = {
      {"", "48478d7271446b563de820d29d41ff62"},
      {"hello, yaltor body",
       "094ba7cd7986ca43cb0d331dbb0f9d0e92af31be4904d42f91a939240490f5cf"},
      {"0123456789abcdef",
       "fa5310f387f758c4c4307a5bf13359c8679147854042287d94c36e34e61bcdad"},
  };
  for (const Case& c : cases) {
    ZmqMsg in(c.plain.data(), c.plain.size()), out, back;
    // Encrypt and Decrypt run on separate Cipher objects, so nothing but the key may be needed to
    // read a body back.
    ASSERT_EQ(ERR_SUCCESS, Cipher(key).Encrypt(&in, &out));
    EXPECT_EQ(c.cipher_hex, Hex(&out)) << c.plain;
    ASSERT_EQ(ERR_SUCCESS, Cipher(key).Decrypt(&out, &back));
    EXPECT_EQ(c.plain, Bytes(&back));
  }
  // Padding adds 1 to 16 bytes and never none: 15 bytes become 16, but 16 become 16 * (1 + 1) =
  // 32.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
    std::string plain(n, 'p');
    ZmqMsg in(plain.data(), plain.size()), out;
    ASSERT_EQ(ERR_SUCCESS, Cipher(key).Encrypt(&in, &out));
    EXPECT_EQ(16 * (n / 16 + 1), out.Size()) << n;
  }
}

TEST(CipherTest, FailuresRefuseAndLeaveOutputAlone) {
  std::string key = GenCipherKey(kName);
  std::string other = GenCipherKey("another account");
  std::string body = "a body of the account, long enough for two blocks";
  ZmqMsg plain(body.data(), body.size()), sealed;
  ASSERT_EQ(ERR_SUCCESS, Cipher(key).Encrypt(&plain, &sealed));

  std::string fifteen(15, 'x');
  ZmqMsg short_in(fifteen.data(), fifteen.size());
  ZmqMsg empty_in;
  struct Case {
    const char* what;
    std::string key;
    ZmqMsg* in;
    bool encrypt;
  } cases[] = {
      {"15 bytes", key, &short_in, false},
      {"empty ciphertext", key, &empty_in, false},
      {"wrong account key", other, &sealed, false},
      {"no key, decrypt", "", &sealed, false},
      {"no key, encrypt", "", &plain, true},
      {"short key", "0123456789", &plain, true},
  };
  for (const Case& c : cases) {
    ZmqMsg out(std::string("untouched"));
    Cipher cipher(c.key);
    err_t ret = c.encrypt ? cipher.Encrypt(c.in, &out) : cipher.Decrypt(c.in, &out);
    EXPECT_EQ(ERR_CRYPTO, ret) << c.what;
    // The message built from a string also carries its closing zero, so nine letters are compared
    // as 10 bytes.
    EXPECT_EQ(std::string("untouched", 10), Bytes(&out)) << c.what;
  }
}

TEST(CipherTest, AccountToken) {
  std::string token = GenAccountToken(kName, "secret");
  // sha1sum of "correct horse 42secretyaltor"
  EXPECT_EQ("c91c65f84e31f0111cf10242e300ce46b5b59d75", token);
  // Changing one input at a time shows that the password and the name both enter the token.
  EXPECT_NE(token, GenAccountToken(kName, "secret2"));
  EXPECT_NE(token, GenAccountToken("correct horse 43", "secret"));
}

}  // namespace
}  // namespace yt
