/*
 * Builds and reads one 512-byte header block in place, with its numbers kept as octal text. A
 * writer sets name, mode, size and type and then calls Finish, which must come last because its
 * checksum covers all of them. The getters parse the raw block on each call, so bytes copied in
 * through block() are seen at once. A name over 100 bytes is held beside the block, and GetName
 * prefers it.
 */
#include "kernel/transfer/tar_header.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/runtime/string_util.h"

namespace yt {

namespace {

// Octal number at the start of a field: blanks skipped, then digits up to the
// first non-octal byte or the end of the field. False on int64 overflow.
bool ParseOctalField(const unsigned char* field, size_t width, int64_t* value) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  uint64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // The limit is 2^60 - 1, the largest value that can take three more bits. 21 sevens pass and
    // give 2^63 - 1; a 1 with 21 zeros is refused at its last digit. *value is then left
    // untouched.
    if (v > (static_cast<uint64_t>(INT64_MAX) >> 3)) return false;
    v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  *value = static_cast<int64_t>(v);
  // A field with no digits is not an error: it reads as 0.
  return true;
}

// Field text up to its first NUL or its width.
std::string FieldText(const unsigned char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

void TarHeader::Clear() {
  std::memset(block_, 0, sizeof(block_));
  long_name_.clear();
  has_long_name_ = false;
}

void TarHeader::SetMode(int32_t attr) {
  char buf[16];
  // The mask keeps four octal digits, so 0100644 is written as "0000644".
  std::snprintf(buf, sizeof(buf), "%0*lo", 7, static_cast<unsigned long>(attr & 0xFFF));
  std::memcpy(block_ + kTarModeOff, buf, 8);  // 7 digits and the NUL
}

void TarHeader::SetSize(int64_t size) {
  char buf[32];
  // 2^33 - 1 is eleven sevens; a larger size would need a twelfth digit and push the NUL out of
  // the 12 bytes copied.
  std::snprintf(buf, sizeof(buf), "%0*" PRIo64, 11, static_cast<uint64_t>(size));
  std::memcpy(block_ + kTarSizeOff, buf, 12);  // 11 digits and the NUL
}

void TarHeader::SetName(const std::string& name) {
  // Cleared first, so a shorter name leaves no tail of an earlier one. A name of exactly 100 bytes
  // fills the field with no NUL, and the reader stops at the width.
  std::memset(block_ + kTarNameOff, 0, kTarNameLen);
  size_t n = name.size() < kTarNameLen ? name.size() : kTarNameLen;
  std::memcpy(block_ + kTarNameOff, name.data(), n);
  if (name.size() > kTarNameLen) {
    set_long_name(name);
  } else {
    // A reused header must drop its old long name, or GetName would still return it.
    long_name_.clear();
    has_long_name_ = false;
  }
}

void TarHeader::Finish() {
  std::memcpy(block_ + kTarMagicOff, "ustar ", 6);
  block_[kTarVersionOff] = ' ';
  block_[kTarVersionOff + 1] = 0;
  char buf[16];
  // Magic and version are already in place, as the sum includes them. The sum is at most 512 * 255
  // = 130560, octal 377000, so six digits are enough.
  std::snprintf(buf, sizeof(buf), "%06lo", static_cast<unsigned long>(ComputeChecksum()));
  std::memcpy(block_ + kTarChksumOff, buf, 7);  // 6 digits and the NUL
  block_[kTarChksumOff + 6] = 0;
  block_[kTarChksumOff + 7] = ' ';
}

int64_t TarHeader::ComputeChecksum() const {
  int64_t sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    if (i >= kTarChksumOff && i < kTarChksumOff + kTarChksumLen) {
      // Counting spaces makes the sum independent of what the field holds, so it is the same
      // before and after the checksum is stored.
      sum += ' ';
    } else {
      sum += block_[i];
    }
  }
  return sum;
}

bool TarHeader::ChecksumMatches() const {
  int64_t stored = 0;
  ParseOctalField(block_ + kTarChksumOff, kTarChksumLen, &stored);  // 8 digits cannot overflow
  return stored == ComputeChecksum();
}

bool TarHeader::GetSize(int64_t* size) const {
  // Parses all 23 bytes of the field; for a size from SetSize the NUL after the 11 digits ends the
  // number.
  return ParseOctalField(block_ + kTarSizeOff, kTarSizeLen, size);
}

std::string TarHeader::GetName() const {
  if (has_long_name_) {
    return std::string(long_name_.c_str());  // cut at the first NUL
  }
  if (block_[kTarPrefixOff] != 0) {
    return FieldText(block_ + kTarPrefixOff, kTarPrefixLen) + "/" +
           FieldText(block_ + kTarNameOff, kTarNameLen);
  }
  return FieldText(block_ + kTarNameOff, kTarNameLen);
}

std::string TarHeader::Dump() const {
  struct Field {
    const char* name;
    size_t off;
    size_t len;
  };
  static const Field kFields[] = {
      {"name", kTarNameOff, kTarNameLen},
      {"mode", kTarModeOff, kTarModeLen},
      {"uid", kTarUidOff, kTarUidLen},
      {"gid", kTarGidOff, kTarGidLen},
      {"size", kTarSizeOff, 12},
      {"mtime", kTarMtimeOff, kTarMtimeLen},
      {"chksum", kTarChksumOff, kTarChksumLen},
      {"typeflag", kTarTypeOff, 1},
      {"linkname", kTarLinknameOff, kTarLinknameLen},
      {"magic", kTarMagicOff, kTarMagicLen},
      {"version", kTarVersionOff, kTarVersionLen},
      {"uname", kTarUnameOff, kTarUnameLen},
      {"gname", kTarGnameOff, kTarGnameLen},
      {"devmajor", kTarDevmajorOff, kTarDevmajorLen},
      {"devminor", kTarDevminorOff, kTarDevminorLen},
      {"prefix", kTarPrefixOff, kTarPrefixLen},
  };
  std::string out = "Tar header:";
  for (const Field& f : kFields) {
    std::string text = FieldText(block_ + f.off, f.len);
    for (char& c : text) {
      // The reader dumps blocks that failed their checksum, so a field may hold any bytes; a
      // newline among them would break up the log text.
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    }
    StringAppendFormat(&out, "\n  %s: %s", f.name, text.c_str());
  }
  return out;
}

}  // namespace yt
