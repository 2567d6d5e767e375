// Release packages are signed with the release key (Ed25519); the signature
// lies beside the package as "<package>.sig" (64 raw bytes). yaltord checks
// it after the download and again before it starts the updater, and the
// updater checks the very bytes it moves into place.
#ifndef YT_UPDATER_PACKAGE_SIGNATURE_H_
#define YT_UPDATER_PACKAGE_SIGNATURE_H_

#include <cstddef>
#include <string>

namespace yt {

constexpr size_t kSignatureSize = 64;
// Largest package taken in (the whole package is read to check it).
constexpr size_t kMaxPackageSize = 512u << 20;
// The signature file's name beside a package.
std::string SignaturePathOf(const std::string& package);

// The release public key as the setting holds it: 64 hexadecimal digits of
// the raw 32-byte key. False for anything else (an empty setting included).
bool ParseReleaseKey(const std::string& text, std::string* raw_key);

// Whether signature is a valid Ed25519 signature of data under the key text.
bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::string& key_text);

// Reads a package and its signature file without following links (both
// regular files of this user, the package at most kMaxPackageSize) and
// verifies them. On success data (when given) holds the verified bytes.
bool VerifyPackageFile(const std::string& package, const std::string& key_text,
                       std::string* data = nullptr);

// Reads a whole regular file through a descriptor opened without following
// a link; false when it is not a regular file of this user or larger than
// limit.
bool ReadOwnFile(const std::string& path, size_t limit, std::string* data);

// The value of name in the [General] section of the desktop's settings file
// ("<config home>/Yaltor/Setting.conf"); empty when absent.
std::string ReadDesktopSetting(const std::string& name);

}  // namespace yt

#endif  // YT_UPDATER_PACKAGE_SIGNATURE_H_
