/*
 * Builds the values that callers hand to providers: uris whose parts are shared between copies,
 * column values in put order, and where texts with bound arguments. Each Put finds or adds the
 * entry for its column name and overwrites it whole. With the copy flag the bytes first go into a
 * buffer the object owns; without it the caller's memory must last as long as the values are read.
 * A Selection copies its bound texts and blobs.
 */
#include "kernel/database/content_values.h"

#include <cstring>

#include "kernel/runtime/string_util.h"

namespace yt {

Uri::Uri(const std::string& scheme, const std::string& authority, const std::string& path)
    : parts_(nullptr) {
  auto parts = std::make_shared<Parts>(Parts{scheme, authority, path, std::string()});
  StringFormat(&parts->text, "%s://%s%s", scheme.c_str(), authority.c_str(), path.c_str());
  parts_ = std::move(parts);
}

void Uri::GetLastPathSegment(std::string* out) const {
  const std::string& path = parts_->path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    out->assign(path);
  } else {
    // For "/" the start is 1, equal to the length, which assign accepts and turns into an empty
    // text.
    out->assign(path, slash + 1, std::string::npos);
  }
}

int ContentValues::Find(const char* name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (strcmp(entries_[i].name, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

ContentValues::Entry* ContentValues::Slot(const char* name) {
  int at = Find(name);
  if (at >= 0) return &entries_[at];
  // Adding may move the entries, so the pointer returned here holds only until the next new name.
  entries_.push_back(Entry{kInt32, name, 0, nullptr, 0});
  return &entries_.back();
}

const void* ContentValues::Own(const void* data, size_t size) {
  // With a terminating NUL, so that owned texts stay C strings; one block
  // each, which stays where it is however owned_ grows.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  if (size > 0) memcpy(buf.get(), data, size);
  buf[size] = '\0';
  const void* p = buf.get();
  if (owned_.empty()) owned_.reserve(4);
  // Replacing a value does not release its earlier buffer; it stays until the object ends.
  owned_.push_back(std::move(buf));
  return p;
}

void ContentValues::PutInt(const char* name, int32_t value) {
  Entry* e = Slot(name);
  *e = Entry{kInt32, name, value, nullptr, 0};
}

void ContentValues::PutInt64(const char* name, int64_t value) {
  Entry* e = Slot(name);
  *e = Entry{kInt64, name, value, nullptr, 0};
}

void ContentValues::PutString(const char* name, const char* text, bool copy) {
  const void* p = text;
  // A null text stays null even when a copy is asked for.
  if (copy && text != nullptr) p = Own(text, strlen(text));
  Entry* e = Slot(name);
  *e = Entry{kText, name, 0, p, 0};
}

void ContentValues::PutStdString(const char* name, const std::string& text, bool copy) {
  const void* p = text.c_str();
  if (copy) p = Own(text.data(), text.size());
  Entry* e = Slot(name);
  *e = Entry{kText, name, 0, p, 0};
}

void ContentValues::PutBlob(const char* name, const void* data, int32_t size, bool copy) {
  // A negative size would turn into a huge one in the cast below.
  if (size < 0) size = 0;
  const void* p = data;
  if (copy && data != nullptr) p = Own(data, static_cast<size_t>(size));
  Entry* e = Slot(name);
  *e = Entry{kBlob, name, 0, p, size};
}

Selection::Selection(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  SetWhereV(format, ap);
  va_end(ap);
}

void Selection::SetWhereV(const char* format, va_list ap) {
  // Only the text is replaced; arguments bound earlier stay in place.
  where_.clear();
  if (format != nullptr) StringFormatV(&where_, format, ap);
}

void Selection::SetWhere(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  SetWhereV(format, ap);
  va_end(ap);
}

Selection& Selection::BindString(const std::string& text) {
  args_.push_back(Arg{ContentValues::kText, 0, text});
  return *this;
}

Selection& Selection::BindInt(int32_t value) {
  args_.push_back(Arg{ContentValues::kInt32, value, std::string()});
  return *this;
}

Selection& Selection::BindInt64(int64_t value) {
  args_.push_back(Arg{ContentValues::kInt64, value, std::string()});
  return *this;
}

Selection& Selection::BindBlob(const void* data, size_t size) {
  args_.push_back(Arg{ContentValues::kBlob, 0,
                      std::string(static_cast<const char*>(data), size)});
  return *this;
}

void ICursor2::AddDeallocator(std::unique_ptr<ICursor2Deallocator> deallocator) {
  // Members of this base class are destroyed after the derived cursor, so what is held here
  // outlives the cursor's own cleanup.
  if (deallocator) deallocators_.push_back(std::move(deallocator));
}

}  // namespace yt
