// The small value types passed between callers of the content store, the
// resolver and the providers: table URIs, column values, where clauses with
// bound arguments, and forward-only cursors.
#ifndef YT_KERNEL_DATABASE_CONTENT_VALUES_H_
#define YT_KERNEL_DATABASE_CONTENT_VALUES_H_

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yt {

// Names a table of a provider: "<scheme>://<authority><path>", for example
// "Content://ContentProvider/Sync". The path is "/" plus a table name, or
// empty for the provider as a whole.
class Uri {
 public:
  Uri(const std::string& scheme, const std::string& authority, const std::string& path);
  Uri(const Uri& other) = default;
  Uri& operator=(const Uri& other) = default;
  virtual ~Uri() {}

  virtual const std::string& ToString() const { return parts_->text; }
  virtual const std::string& GetScheme() const { return parts_->scheme; }
  virtual const std::string& GetAuthority() const { return parts_->authority; }
  virtual const std::string& GetPath() const { return parts_->path; }
  // The text after the last '/' of the path (empty for "/" or no path).
  virtual void GetLastPathSegment(std::string* out) const;

 private:
  // Never changed once made, so copies share them: every operation of a
  // batch holds a copy of its uri.
  struct Parts {
    std::string scheme;
    std::string authority;
    std::string path;
    std::string text;
  };
  std::shared_ptr<const Parts> parts_;
};

// Typed column values of one insert or update, in put order. That order is
// the column order of the statement and the order of binding. Column names
// are not copied: callers pass fixed names. Texts and blobs are referenced
// unless the copy flag asks for an owned copy. Putting a name a second time
// replaces the value of the first entry (keeping its place).
class ContentValues {
 public:
  enum Kind : int32_t { kInt32 = 0, kInt64 = 1, kText = 2, kBlob = 3 };

  ContentValues() = default;
  explicit ContentValues(size_t expected) { entries_.reserve(expected); }
  virtual ~ContentValues() = default;
  ContentValues(ContentValues&&) = default;
  ContentValues& operator=(ContentValues&&) = default;
  ContentValues(const ContentValues&) = delete;
  ContentValues& operator=(const ContentValues&) = delete;

  void PutBool(const char* name, bool value) { PutInt(name, value ? 1 : 0); }
  void PutInt(const char* name, int32_t value);
  void PutInt64(const char* name, int64_t value);
  void PutString(const char* name, const char* text, bool copy);
  void PutStdString(const char* name, const std::string& text, bool copy);
  void PutBlob(const char* name, const void* data, int32_t size, bool copy);
  // Drops every entry (owned buffers stay until destruction).
  void Clear() { entries_.clear(); }
  // Room for n values without growing.
  void Reserve(size_t n) { entries_.reserve(n); }

  size_t Size() const { return entries_.size(); }
  Kind GetKind(size_t i) const { return entries_[i].kind; }
  const char* GetName(size_t i) const { return entries_[i].name; }
  int32_t GetInt(size_t i) const { return static_cast<int32_t>(entries_[i].i64); }
  int64_t GetInt64(size_t i) const { return entries_[i].i64; }
  const char* GetText(size_t i) const { return static_cast<const char*>(entries_[i].ptr); }
  const void* GetBlob(size_t i) const { return entries_[i].ptr; }
  int32_t GetBlobSize(size_t i) const { return entries_[i].size; }
  // Position of the entry named name, or -1.
  int Find(const char* name) const;

 private:
  struct Entry {
    Kind kind;
    const char* name;
    int64_t i64;
    const void* ptr;
    int32_t size;
  };
  Entry* Slot(const char* name);
  const void* Own(const void* data, size_t size);

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> owned_;
};

// A where clause. The where text is printf-built and is meant for the
// system's own literals (column names, integers). Any text that comes from
// outside (a peer, a file, the user) goes in as a bound argument: write '?'
// in the where text and add the value with BindString/BindInt/BindInt64/
// BindBlob, in the order of the '?' marks. Bound arguments follow the
// statement's column values.
class Selection {
 public:
  struct Arg {
    ContentValues::Kind kind;
    int64_t i64;
    std::string bytes;
  };

  Selection() = default;
  explicit Selection(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual ~Selection() = default;

  // Replaces the where text; a null format leaves it empty.
  void SetWhereV(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
  void SetWhere(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Selection& BindString(const std::string& text);
  Selection& BindInt(int32_t value);
  Selection& BindInt64(int64_t value);
  Selection& BindBlob(const void* data, size_t size);

  // The where text, or null when it is empty (no where clause).
  const char* GetWhere() const { return where_.empty() ? nullptr : where_.c_str(); }
  const std::vector<Arg>& GetArgs() const { return args_; }

 private:
  std::string where_;
  std::vector<Arg> args_;
};

// Something a cursor owns and destroys with itself (used to keep the
// provider of a cursor alive).
class ICursor2Deallocator {
 public:
  virtual ~ICursor2Deallocator() {}
};

// Forward-only query result. Columns are 0-based positions in the query's
// projection. Texts and blobs stay valid until the next MoveToNext or the
// cursor's end. A cursor belongs to one thread.
class ICursor2 {
 public:
  virtual ~ICursor2() = default;
  virtual bool MoveToNext() = 0;
  virtual bool IsAfterLast() = 0;
  virtual bool GetBool(int column) = 0;
  virtual int32_t GetInt(int column) = 0;
  virtual int64_t GetInt64(int column) = 0;
  // Null for SQL NULL.
  virtual const char* GetString(int column) = 0;
  virtual const void* GetBlob(int column) = 0;
  virtual int32_t GetBlobSize(int column) = 0;

  void AddDeallocator(std::unique_ptr<ICursor2Deallocator> deallocator);

 private:
  std::vector<std::unique_ptr<ICursor2Deallocator>> deallocators_;
};

// The empty result: no rows.
class NullCursor : public ICursor2 {
 public:
  bool MoveToNext() override { return false; }
  bool IsAfterLast() override { return true; }
  bool GetBool(int) override { return false; }
  int32_t GetInt(int) override { return 0; }
  int64_t GetInt64(int) override { return 0; }
  const char* GetString(int) override { return nullptr; }
  const void* GetBlob(int) override { return nullptr; }
  int32_t GetBlobSize(int) override { return 0; }
};

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_CONTENT_VALUES_H_
