#include "kernel/runtime/log.h"

#include <atomic>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>

#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"

namespace yt {

namespace {
// Atomic only so that a sanitizer run does not flag the unsynchronised
// install; the contract is still "set once before threads start".
std::atomic<ILogger*> g_logger{nullptr};

// Appends text with every control byte written as an escape, so no text
// can start a line of its own or move the cursor of whoever reads the log.
void AppendEscaped(const char* text, size_t len, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    out->push_back('\\');
    switch (c) {
      case '\\': out->push_back('\\'); break;
      case '\n': out->push_back('n'); break;
      case '\r': out->push_back('r'); break;
      case '\t': out->push_back('t'); break;
      default:
        out->push_back('x');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
}

// Cuts text to max bytes (not inside a UTF-8 sequence) and says how much
// was left out.
void CutTo(std::string* text, size_t max) {
  if (text->size() <= max) return;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  size_t dropped = text->size() - cut;
  text->resize(cut);
  StringAppendFormat(text, "...(%zu bytes cut)", dropped);
}

// A bucket of tokens that refills at a steady rate up to its burst.
struct Bucket {
  int64_t tokens = 0;
  int64_t refill_ms = 0;
  void Refill(int64_t now_ms, int64_t burst, int64_t rate) {
    int64_t elapsed = now_ms - refill_ms;
    if (elapsed > 0) {
      int64_t add = elapsed * rate / 1000;
      if (add > 0) {
        tokens = add >= burst - tokens ? burst : tokens + add;
        refill_ms = now_ms;
      }
    } else if (elapsed < 0) {
      refill_ms = now_ms;
    }
  }
};

// Per call site: a bucket of lines and one of bytes, and one bucket of bytes
// for the whole process. A site that runs dry is silent until its bucket has
// refilled a little; the next line it writes then says how many were left
// out.
class LineLimiter {
 public:
  // Before the line is formatted: true when the site has a line left.
  bool AdmitLine(const char* file, int line, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& s = SlotOf(file, line, now_ms);
    s.lines.Refill(now_ms, kLogBurstPerSite, kLogRatePerSite);
    if (s.lines.tokens <= 0) {
      ++s.dropped;
      return false;
    }
    --s.lines.tokens;
    return true;
  }
  // After formatting: true when the site and the process have the bytes;
  // *suppressed gets the count of lines of this site dropped since it last
  // wrote one.
  bool AdmitBytes(const char* file, int line, int64_t now_ms, int64_t bytes, int* suppressed) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& s = SlotOf(file, line, now_ms);
    s.bytes.Refill(now_ms, kLogByteBurstPerSite, kLogByteRatePerSite);
    total_.Refill(now_ms, kLogByteBurstTotal, kLogByteRateTotal);
    if (s.bytes.tokens < bytes || total_.tokens < bytes) {
      ++s.dropped;
      return false;
    }
    s.bytes.tokens -= bytes;
    total_.tokens -= bytes;
    *suppressed = s.dropped;
    s.dropped = 0;
    return true;
  }

 private:
  struct Slot {
    Bucket lines;
    Bucket bytes;
    int dropped = 0;
  };
  Slot& SlotOf(const char* file, int line, int64_t now_ms) {
    if (!total_started_) {
      total_.tokens = kLogByteBurstTotal;
      total_.refill_ms = now_ms;
      total_started_ = true;
    }
    auto key = std::make_pair(file, line);
    auto it = slots_.find(key);
    if (it == slots_.end()) {
      // Only a caller passing made-up file texts could grow it this far.
      if (slots_.size() >= 8192) slots_.clear();
      Slot fresh;
      fresh.lines.tokens = kLogBurstPerSite;
      fresh.lines.refill_ms = now_ms;
      fresh.bytes.tokens = kLogByteBurstPerSite;
      fresh.bytes.refill_ms = now_ms;
      it = slots_.emplace(key, fresh).first;
    }
    return it->second;
  }

  std::mutex mu_;
  // Call sites are a fixed set, so this stays small.
  std::map<std::pair<const char*, int>, Slot> slots_;
  Bucket total_;
  bool total_started_ = false;
};

LineLimiter& Limiter() {
  static LineLimiter* limiter = new LineLimiter();  // outlives every thread
  return *limiter;
}

}  // namespace

std::string LogSafeText(const std::string& text, size_t max) {
  std::string out;
  AppendEscaped(text.data(), text.size() < max ? text.size() : max, &out);
  if (text.size() > max) StringAppendFormat(&out, "...(%zu bytes)", text.size());
  return out;
}

void SetLogger(ILogger* logger) { g_logger.store(logger, std::memory_order_release); }

ILogger* GetLogger() { return g_logger.load(std::memory_order_acquire); }

int LogFunc(int level, const char* file, int line, const char* format, ...) {
  ILogger* sink = g_logger.load(std::memory_order_acquire);
  if (sink == nullptr) return 0;
  int suppressed = 0;
  if (!Limiter().AdmitLine(file, line, OsMonotonicMs())) return 0;
  uint32_t tid = OsGetThreadId();
  char time_text[25];
  OsGetLogTime(time_text, sizeof(time_text) - 1);
  std::string raw;
  va_list ap;
  va_start(ap, format);
  StringFormatV(&raw, format, ap);
  va_end(ap);
  CutTo(&raw, kMaxLogText);
  // A line break at the very end is the kernel's own; any other control
  // byte came from the arguments.
  size_t body = raw.size();
  if (body > 0 && raw[body - 1] == '\n') --body;
  std::string text;
  text.reserve(raw.size() + 16);
  AppendEscaped(raw.data(), body, &text);
  text.append(raw, body, std::string::npos);
  if (!Limiter().AdmitBytes(file, line, OsMonotonicMs(), static_cast<int64_t>(text.size()),
                           &suppressed)) {
    return 0;
  }
  if (suppressed > 0) StringAppendFormat(&text, " (%d similar lines left out)", suppressed);
  sink->Log(level, file, line, time_text, tid, text.c_str(), static_cast<int>(text.size()));
  return 0;
}

}  // namespace yt
