// Formatting into byte strings, hex, SHA-1 digests and path-text checks.
#ifndef YT_KERNEL_RUNTIME_STRING_UTIL_H_
#define YT_KERNEL_RUNTIME_STRING_UTIL_H_

#include <cstdarg>
#include <cstddef>
#include <string>

#include "kernel/runtime/error.h"

namespace yt {

// printf into *out (replacing its content); never cuts. Returns the length.
int StringFormat(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int StringFormatV(std::string* out, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
// printf appended to *out; returns the length of the appended text.
int StringAppendFormat(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends texts[0..count) to *out with sep between neighbours. Returns 0.
int StringJoin(std::string* out, const char* const* texts, size_t count, const char* sep);

// Null-safe prefix test: both null is true, one null is false.
bool StringStartsWith(const char* text, const char* prefix);

// Hex of n bytes, lower case when letter is 'x', upper case otherwise.
// Returns n.
size_t HexEncode(char letter, const void* data, size_t n, std::string* out);
inline size_t HexEncode(char letter, const std::string& data, std::string* out) {
  return HexEncode(letter, data.data(), data.size(), out);
}
// Bytes of a hex text (a last odd character is ignored). Returns the length.
size_t HexDecode(const std::string& hex, std::string* out);

// The 20 raw bytes of SHA-1 over all of text's bytes. Returns 0.
int Sha1(const std::string& text, std::string* out);
int Sha1(const void* data, size_t n, std::string* out);
// 40 lower-case hex characters of a 20-byte digest.
void Sha1ToHex(const std::string& digest, std::string* out);
void Sha1ToHex(const unsigned char digest[20], std::string* out);
// Sha1ToHex(Sha1(text)). Returns 0.
int Sha1Hex(const std::string& text, std::string* out);

// 40 lower-case hex characters of the SHA-1 of a file's content, read in
// blocks of 32768 bytes. 0, or 22 (ERR_OS_IO) when the file cannot be opened
// or read or the kernel's exit flag is set between two blocks; *out is then
// untouched. Does not log. The alias is not used on this platform.
err_t FileSha1(const std::string& path, std::string* out);
err_t FileSha1(const std::string& path, const std::string& alias, std::string* out);
// The same for a tree-relative path resolved beneath root, following no
// link (os_beneath.h).
err_t FileSha1Beneath(const std::string& root, const std::string& path, std::string* out);

// Not empty and beginning with '/'.
bool IsAbsolutePath(const std::string& path);
// Not empty and beginning with '/' or '\'.
bool IsTreeRelativePath(const std::string& path);
// Resolves ".", ".." and doubled separators in place; false when ".." would
// climb above the start of a relative path ("/.." is "/").
bool NormalizePath(std::string* path);

// Normalises a zero-terminated '/'-separated path in place: a leading '/' is
// kept, empty components and "." are dropped, ".." removes the component before
// it; ".." at the root of a rooted path stays at the root. Returns buf, or null
// when ".." climbs above the start of a relative path.
char* NormalizePathInPlace(char* buf);

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_STRING_UTIL_H_
