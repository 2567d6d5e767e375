// Form checks for text that arrives from outside (peers, files, the user)
// before it names a file or reaches other code.
#ifndef YT_KERNEL_RUNTIME_TEXT_CHECK_H_
#define YT_KERNEL_RUNTIME_TEXT_CHECK_H_

#include <cstddef>
#include <string>

namespace yt {

// 36 characters: hex digits of either case with '-' at 8, 13, 18 and 23.
bool IsValidUuid(const char* text, size_t len);
inline bool IsValidUuid(const std::string& text) { return IsValidUuid(text.data(), text.size()); }

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. NUL bytes count as valid characters.
bool IsValidUtf8(const char* text, size_t len);
inline bool IsValidUtf8(const std::string& text) { return IsValidUtf8(text.data(), text.size()); }

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_TEXT_CHECK_H_
