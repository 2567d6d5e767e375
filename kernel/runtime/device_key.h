// This device's long-term key pair (Ed25519), made at the first start and
// kept in the data folder as "device.key" (0600). The private half never
// leaves this file and this process: it is never logged and never sent. The
// public half travels in the device description; other devices pin it when
// the user accepts this device, and from then on believe a request that names
// this device only with a signature of it.
#ifndef YT_KERNEL_RUNTIME_DEVICE_KEY_H_
#define YT_KERNEL_RUNTIME_DEVICE_KEY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace yt {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kDigestSize = 32;

class DeviceKey {
 public:
  // Loads the key of the data folder (Config::GetHomeDir()), making it when
  // the folder holds none. False when there is no data folder or the key can
  // be neither read nor made (logged once); messages then go unsigned.
  static bool Ready();
  // Whether the data folder holds a key file that cannot be read or used (a
  // link, a damaged file): the kernel does not start then, as it would
  // speak without a key or with another one.
  static bool Unreadable();
  // The raw public key; empty when not Ready().
  static std::string PublicKey();
  // Signature of data; empty when not Ready().
  static std::string Sign(const std::string& data);
  // Forgets the loaded key (the data folder changed).
  static void Reset();
};

// Whether key is a well-formed public key of a point that is not of small
// order: a key of small order matches some signature of any content, so
// none is ever taken, pinned or checked against.
bool IsUsablePublicKey(const std::string& key);
// Whether sig is public_key's signature of data (never for a key that is not
// usable).
bool VerifyKeySignature(const std::string& public_key, const std::string& data,
                     const std::string& sig);
// SHA-256 of data.
std::string Sha256(const void* data, size_t size);
inline std::string Sha256(const std::string& data) { return Sha256(data.data(), data.size()); }

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_DEVICE_KEY_H_
