/*
 * Checks a release package against its detached signature, and looks up desktop settings through
 * the same guarded file reader. VerifyPackageFile drives the check: it validates the key text,
 * loads the signature and then the package with ReadOwnFile, and passes both to VerifySignature,
 * which decodes the key again and runs Ed25519 over the whole buffer. Nothing is kept between
 * calls, and a failure comes back only as false or an empty string, without its cause.
 */
#include "updater/package_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

namespace yt {

std::string SignaturePathOf(const std::string& package) { return package + ".sig"; }

bool ParseReleaseKey(const std::string& text, std::string* raw_key) {
  if (text.size() != 64) return false;
  std::string raw;
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      // The first digit ends up as the high half: "a7" gives 10, then 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    raw.push_back(static_cast<char>(v));
  }
  if (raw_key) *raw_key = raw;
  return true;
}

bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::string& key_text) {
  std::string raw;
  if (signature.size() != kSignatureSize || !ParseReleaseKey(key_text, &raw)) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes internally; OpenSSL offers it only
  // through the one-shot call below, so the whole message must be in memory.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

bool ReadOwnFile(const std::string& path, size_t limit, std::string* data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  // fstat asks about the descriptor already open, so swapping the path afterwards cannot change
  // which file was checked.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
            static_cast<uint64_t>(st.st_size) <= limit;
  std::string out;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, &out[got], out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that changed size while being read is not what was checked.
    char extra;
    ok = got == out.size() && read(fd, &extra, 1) == 0;
  }
  close(fd);
  // The caller's string is touched only on success.
  if (ok && data) data->swap(out);
  return ok;
}

bool VerifyPackageFile(const std::string& package, const std::string& key_text,
                       std::string* data) {
  // Tested first so that an unusable key costs no file reading.
  if (!ParseReleaseKey(key_text, nullptr)) return false;
  std::string signature, bytes;
  if (!ReadOwnFile(SignaturePathOf(package), kSignatureSize, &signature)) return false;
  if (!ReadOwnFile(package, kMaxPackageSize, &bytes)) return false;
  if (!VerifySignature(bytes, signature, key_text)) return false;
  // Hands over the very buffer that was verified; reading the path again could yield different
  // bytes.
  if (data) data->swap(bytes);
  return true;
}

std::string ReadDesktopSetting(const std::string& name) {
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string path;
  if (config && config[0] == '/') {
    path = config;
  } else {
    const char* home = getenv("HOME");
    path = std::string(home ? home : "") + "/.config";
  }
  path += "/Yaltor/Setting.conf";
  std::string text;
  if (!ReadOwnFile(path, 1 << 20, &text)) return std::string();
  bool general = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      general = line == "[General]";
      continue;
    }
    // The "=" is part of the match: for the name "Key", "Key=1" fits while "Key2=1" and "Key = 1"
    // are passed over. The first match wins, even with an empty value.
    if (!general || line.compare(0, name.size() + 1, name + "=") != 0) continue;
    std::string value = line.substr(name.size() + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    // The length test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

}  // namespace yt
