/*
 * Keeps this device's Ed25519 key in a file of the home folder, makes it on first use, and signs
 * data with it; it also checks signatures made by other keys. Ready, PublicKey, Sign and
 * Unreadable take the mutex of one shared KeyState and go through LoadLocked, which remembers the
 * outcome for the current home folder. The home folder must be set in Config before a key can
 * exist. Verification, the public key check and Sha256 use no shared state and need no key of this
 * device.
 */
#include "kernel/runtime/device_key.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"

namespace yt {

namespace {

const char kKeyFile[] = "device.key";

// key and public_key are set together or not at all. tried also covers failures, so a failed load
// is not repeated until the home folder changes or Reset is called.
struct KeyState {
  std::mutex mutex;
  std::string home;      // the data folder the key was loaded for
  bool tried = false;
  bool unreadable = false;  // a key file is there but cannot be used
  EVP_PKEY* key = nullptr;
  std::string public_key;
};

KeyState& State() {
  static KeyState* state = new KeyState();
  return *state;
}

std::string PathIn(const std::string& home, const char* name) {
  std::string path = home;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Reads at most max bytes of a regular file, never through a link. errno is
// ENOENT only when there is no such file.
bool ReadSmallFile(const std::string& path, size_t max, std::string* out) {
  // O_NONBLOCK keeps the open from hanging when the path is a pipe with no writer; the
  // regular-file test below then turns it down.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max;
  // Overwrites an ENOENT that may be left from an earlier call. LoadLocked takes ENOENT to mean
  // that there is no key yet and would make a new one over the existing file.
  if (!ok) errno = EINVAL;
  out->clear();
  if (ok) {
    char buf[256];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is checked again on what was really read.
      if (out->size() > max) {
        errno = EINVAL;
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

// Writes data as a new 0600 file and renames it over path: a reader sees the
// old file or the new one, never half of one.
bool WriteSmallFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  // A crash may have left an old temporary file, and O_EXCL would then make the open fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write just moves done forward and the loop goes on. Zero counts as failure, since
    // repeating it might never end.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the final name
  // on an empty or partial file.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Leaves home alone: with tried false, the next LoadLocked starts over whatever home says. The
// caller holds the mutex.
void Forget(KeyState* s) {
  if (s->key != nullptr) EVP_PKEY_free(s->key);
  s->key = nullptr;
  s->public_key.clear();
  s->tried = false;
  s->unreadable = false;
}

// The caller holds s->mutex. GetHomeDir takes the Config lock inside it, so code holding the
// Config lock must not call into DeviceKey, or the two could deadlock.
bool LoadLocked(KeyState* s) {
  const std::string home = Config::GetHomeDir();
  if (s->tried && s->home == home) return s->key != nullptr;
  Forget(s);
  // Set before the first return below, so that failures are remembered as well.
  s->tried = true;
  s->home = home;
  if (home.empty()) return false;
  const std::string path = PathIn(home, kKeyFile);
  std::string seed;
  // The limit is looser than the 32 bytes wanted, so a file of 33 to 64 bytes is reported as
  // damaged, while a longer one fails as unreadable. In both cases the file is left in place,
  // because replacing it would give the device a new identity.
  if (ReadSmallFile(path, 64, &seed)) {
    if (seed.size() != 32) {
      YT_LOGE("The device key file %s is damaged", path.c_str());
      s->unreadable = true;
      return false;
    }
  } else if (errno == ENOENT) {
    // Reached only when there is no file. made stays null if a step fails, and the free functions
    // accept null, so one check of ok covers the whole chain.
    EVP_PKEY* made = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &made);
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    size_t len = sizeof(raw);
    bool ok = made != nullptr && EVP_PKEY_get_raw_private_key(made, raw, &len) == 1 && len == 32;
    EVP_PKEY_free(made);
    if (!ok) {
      YT_LOGE("Making the device key failed: requests go without proof");
      return false;
    }
    seed.assign(reinterpret_cast<const char*>(raw), sizeof(raw));
    OPENSSL_cleanse(raw, sizeof(raw));
    // The key is stored before it is used. One that was never saved would be gone at the next
    // start, and the device would then appear with a different public key.
    if (!WriteSmallFile(path, seed)) {
      YT_LOGE("Writing the device key to %s failed: %s", path.c_str(), strerror(errno));
      return false;
    }
    YT_LOGI("A new device key was made");
  } else {
    YT_LOGE("The device key file %s cannot be read: %s", path.c_str(), strerror(errno));
    s->unreadable = true;
    return false;
  }
  s->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size());
  // The EVP_PKEY holds its own copy by now. Both ways here leave exactly 32 bytes in seed, so
  // seed[0] exists.
  OPENSSL_cleanse(&seed[0], seed.size());
  unsigned char pub[32];
  size_t pub_len = sizeof(pub);
  if (s->key == nullptr || EVP_PKEY_get_raw_public_key(s->key, pub, &pub_len) != 1 ||
      pub_len != sizeof(pub)) {
    YT_LOGE("The device key in %s cannot be used", path.c_str());
    Forget(s);
    // Forget has just cleared both flags; without setting them again, the next call would retry
    // and Unreadable would say no.
    s->tried = true;
    s->unreadable = true;
    return false;
  }
  s->public_key.assign(reinterpret_cast<const char*>(pub), sizeof(pub));
  return true;
}

}  // namespace

// Not a plain query: the first call for a home folder may create the key file.
bool DeviceKey::Ready() {
  KeyState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return LoadLocked(&s);
}

std::string DeviceKey::PublicKey() {
  KeyState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return LoadLocked(&s) ? s.public_key : std::string();
}

std::string DeviceKey::Sign(const std::string& data) {
  KeyState& s = State();
  // Held until the signature is done, so Reset in another thread cannot free the key in use.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!LoadLocked(&s)) return std::string();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[kSignatureSize];
  size_t len = sizeof(sig);
  // Ed25519 hashes the data itself, so the digest argument must be null and the data goes in with
  // one call. The empty string stands for failure, as a real signature has a fixed size.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, s.key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1 &&
            len == kSignatureSize;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<const char*>(sig), len) : std::string();
}

bool DeviceKey::Unreadable() {
  KeyState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // LoadLocked has to run first because it sets the flag. An empty home folder or a failed attempt
  // to make a key gives false here; only an existing file that cannot be used gives true.
  return !LoadLocked(&s) && s.unreadable;
}

// Drops the key from memory but not from disk. The next call reads the file again, or makes a new
// key if the file is gone.
void DeviceKey::Reset() {
  KeyState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Forget(&s);
}

bool VerifyKeySignature(const std::string& public_key, const std::string& data,
                     const std::string& sig) {
  if (!IsUsablePublicKey(public_key) || sig.size() != kSignatureSize) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool IsUsablePublicKey(const std::string& key) {
  if (key.size() != kPublicKeySize) return false;
  // The key is a point (x, y) of -x^2 + y^2 = 1 + d x^2 y^2 over the field of
  // p = 2^255 - 19: y little-endian in the low 255 bits, x's sign in the top
  // bit. Taken only when y is below p, x exists (and is not a "negative"
  // zero), and the point's order is not small: not y = 1, -1, 0 (orders 1,
  // 2, 4) nor d y^4 + 2 y^2 - 1 = 0 (order 8). A key of small order matches
  // a signature for any content by chance.
  unsigned char be[kPublicKeySize];
  for (size_t i = 0; i < kPublicKeySize; i++) {
    // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed; the sign
    // bit of the key's last byte lands in be[0].
    be[i] = static_cast<unsigned char>(key[kPublicKeySize - 1 - i]);
  }
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) return false;
  // No return from here to BN_CTX_end: a failed step only clears ok, and the steps after it are
  // skipped.
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* one = BN_CTX_get(ctx);
  // t becomes 2^255 and p then t - 19. The comparison refuses second spellings of a point: p + 1
  // still fits in 255 bits and would otherwise pass as another form of y = 1.
  bool ok = t != nullptr && BN_set_word(p, 19) && BN_set_word(one, 1) &&
            BN_lshift(t, one, 255) && BN_sub(p, t, p) &&
            BN_bin2bn(be, sizeof(be), y) != nullptr && BN_cmp(y, p) < 0;
  // d = -121665 / 121666
  ok = ok && BN_set_word(u, 121666) && BN_mod_inverse(v, u, p, ctx) != nullptr &&
       BN_set_word(u, 121665) && BN_mod_mul(d, u, v, p, ctx) && BN_sub(d, p, d);
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  ok = ok && BN_mod_sqr(y2, y, p, ctx) && BN_mod_sub(u, y2, one, p, ctx) &&
       BN_mod_mul(v, d, y2, p, ctx) && BN_mod_add(v, v, one, p, ctx) && !BN_is_zero(v) &&
       BN_mod_inverse(t, v, p, ctx) != nullptr && BN_mod_mul(u, u, t, p, ctx);
  // Zero needs its own branch, since the power below would give 0 and not 1. It means x = 0, which
  // has no negative, so a set sign bit is refused.
  if (ok && BN_is_zero(u)) {
    ok = !x_sign;
  } else if (ok) {
    // A square when u^((p-1)/2) is 1.
    ok = BN_sub(t, p, one) && BN_rshift1(t, t) && BN_mod_exp(t, u, t, p, ctx) && BN_is_one(t);
  }
  if (ok) {
    // p - 1 is -1 in this field.
    BN_sub(t, p, one);
    ok = !BN_is_zero(y) && !BN_is_one(y) && BN_cmp(y, t) != 0;
  }
  if (ok) {
    // d y^4 + 2 y^2 - 1
    ok = BN_mod_sqr(t, y2, p, ctx) && BN_mod_mul(t, t, d, p, ctx) &&
         BN_mod_add(t, t, y2, p, ctx) && BN_mod_add(t, t, y2, p, ctx) &&
         BN_mod_sub(t, t, one, p, ctx) && !BN_is_zero(t);
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Returns the 32 raw bytes, not hex; they may contain zeros, so use the string's size.
std::string Sha256(const void* data, size_t size) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, md);
  return std::string(reinterpret_cast<const char*>(md), sizeof(md));
}

}  // namespace yt
