// One header block of the data port's tar stream, plus the long name that
// travels in front of it in an 'L' record.
//
// The layout is our own: ustar-like, but the size field is 23 bytes wide, so
// every later field sits 11 bytes further on; file data is not padded and the
// stream has no end blocks. Offsets below are the wire layout and must never
// change.
#ifndef YT_KERNEL_TRANSFER_TAR_HEADER_H_
#define YT_KERNEL_TRANSFER_TAR_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace yt {

constexpr size_t kTarBlockSize = 512;

// Field offsets and widths.
constexpr size_t kTarNameOff = 0, kTarNameLen = 100;
constexpr size_t kTarModeOff = 100, kTarModeLen = 8;
constexpr size_t kTarUidOff = 108, kTarUidLen = 8;
constexpr size_t kTarGidOff = 116, kTarGidLen = 8;
constexpr size_t kTarSizeOff = 124, kTarSizeLen = 23;
constexpr size_t kTarMtimeOff = 147, kTarMtimeLen = 12;
constexpr size_t kTarChksumOff = 159, kTarChksumLen = 8;
constexpr size_t kTarTypeOff = 167;
constexpr size_t kTarLinknameOff = 168, kTarLinknameLen = 100;
constexpr size_t kTarMagicOff = 268, kTarMagicLen = 6;
constexpr size_t kTarVersionOff = 274, kTarVersionLen = 2;
constexpr size_t kTarUnameOff = 276, kTarUnameLen = 32;
constexpr size_t kTarGnameOff = 308, kTarGnameLen = 32;
constexpr size_t kTarDevmajorOff = 340, kTarDevmajorLen = 8;
constexpr size_t kTarDevminorOff = 348, kTarDevminorLen = 8;
constexpr size_t kTarPrefixOff = 356, kTarPrefixLen = 155;

constexpr char kTarTypeFile = '0';
constexpr char kTarTypeLongName = 'L';

// The writer's 11 size digits hold at most this many bytes.
constexpr int64_t kTarMaxWritableSize = (int64_t(1) << 33) - 1;
// Largest long name the reader accepts; a longer one is a tar error.
constexpr int64_t kTarMaxLongName = 64 * 1024;

class TarHeader {
 public:
  TarHeader() { Clear(); }

  // Zeroes the block and forgets the long name.
  void Clear();

  unsigned char* block() { return block_; }
  const unsigned char* block() const { return block_; }

  char type_flag() const { return static_cast<char>(block_[kTarTypeOff]); }
  void set_type_flag(char t) { block_[kTarTypeOff] = static_cast<unsigned char>(t); }

  // Mode field from the attribute word, masked to 12 bits.
  void SetMode(int32_t attr);
  // Size field: 11 octal digits and a NUL. size must be 0..kTarMaxWritableSize.
  void SetSize(int64_t size);
  // Names of up to 100 bytes go into the name field; longer ones are kept as
  // the long name and the field gets their first 100 bytes.
  void SetName(const std::string& name);

  const std::string& long_name() const { return long_name_; }
  bool has_long_name() const { return has_long_name_; }
  void set_long_name(const std::string& name) {
    long_name_ = name;
    has_long_name_ = true;
  }

  // Writes magic and version, then the checksum over the finished block.
  void Finish();

  // Sum of the block's bytes with the checksum field counted as spaces.
  int64_t ComputeChecksum() const;
  // True when the checksum field's octal value equals ComputeChecksum().
  bool ChecksumMatches() const;

  // The size field as a 64-bit count; false when its octal value does not fit
  // an int64.
  bool GetSize(int64_t* size) const;

  // The entry name as the reader sees it: the long name, else prefix "/" name
  // when the prefix is set, else the name field (each cut at its first NUL).
  std::string GetName() const;

  // Multi-line text describing the block, for the log. Bytes outside the
  // printable range show as '.'.
  std::string Dump() const;

 private:
  unsigned char block_[kTarBlockSize];
  std::string long_name_;
  bool has_long_name_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TAR_HEADER_H_
