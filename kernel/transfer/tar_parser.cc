#include "kernel/transfer/tar_parser.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_thread.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/string_util.h"
#include "kernel/values/tree_path.h"

namespace yt {

namespace internal {
// When not 0, every entry write fails with this errno (tests of the failure
// paths that a real disk cannot be made to produce on demand).
int g_tar_write_fault = 0;
}  // namespace internal

namespace {

const char kMetaName[] = "/.yaltor.meta";

bool IsDiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// What OpenEntryFile answers when the name is taken by another entry that
// is one name with it on this file system (it folds case).
constexpr int kNameTaken = 1;

// Opens the file an entry is written to, beneath root (a held folder or a
// path; base is its path). It is nearly always new: made by the open
// itself, it needs no further look. One left by an earlier try of the same
// entry is opened again and cut to nothing, with the checks that a file
// already there takes. Another entry's file is never opened: on a file
// system that folds case "README.txt" finds "Readme.txt", written a moment
// before in the same stream (kNameTaken).
template <typename Root>
int OpenEntryFile(OsFile* file, const Root& root, const std::string& base,
                  const std::string& rel) {
  if (file->OpenBeneath(root, rel, "wbx") == 0) return 0;
  if (errno != EEXIST) return -1;
  if (!OsNameAsWritten(base, rel)) return kNameTaken;
  return file->OpenBeneath(root, rel, "wb");
}

std::string Printable(const std::string& text) { return LogSafeText(text); }

}  // namespace

// ---- header reader ----

void TarHeaderReader::Reset() {
  header_.Clear();
  long_name_.clear();
  long_name_.shrink_to_fit();
  state_ = kHeader;
  long_name_size_ = 0;
  to_copy_ = 0;
}

err_t TarHeaderReader::CheckBlock() {
  if (header_.ChecksumMatches()) return ERR_SUCCESS;
  YT_LOGE("Read file header fail.");
  YT_LOGE("%s", header_.Dump().c_str());
  return ERR_TAR;
}

err_t TarHeaderReader::Read(evbuffer* in) {
  while (state_ != kComplete) {
    if (evbuffer_get_length(in) < kTarBlockSize) return ERR_AGAIN;
    if (state_ == kLongName) {
      size_t at = long_name_.size();
      long_name_.resize(at + kTarBlockSize);
      evbuffer_remove(in, &long_name_[at], kTarBlockSize);
      to_copy_ -= static_cast<int64_t>(kTarBlockSize);
      if (to_copy_ <= 0) state_ = kAfterLongName;
      continue;
    }
    evbuffer_remove(in, header_.block(), kTarBlockSize);
    if (CheckBlock() != ERR_SUCCESS) return ERR_TAR;
    if (state_ == kAfterLongName) {
      long_name_.resize(static_cast<size_t>(long_name_size_));
      header_.set_long_name(long_name_);
      state_ = kComplete;
      break;
    }
    if (header_.type_flag() != kTarTypeLongName) {
      state_ = kComplete;
      break;
    }
    int64_t size = 0;
    if (!header_.GetSize(&size) || size <= 0 || size > kTarMaxLongName) {
      YT_LOGE("Tar long name of bad size.");
      return ERR_TAR;
    }
    long_name_size_ = size;
    to_copy_ = (size + static_cast<int64_t>(kTarBlockSize) - 1) /
               static_cast<int64_t>(kTarBlockSize) * static_cast<int64_t>(kTarBlockSize);
    long_name_.clear();
    long_name_.reserve(static_cast<size_t>(to_copy_));
    state_ = kLongName;
  }
  return ERR_SUCCESS;
}

err_t TarHeaderReader::ReadEof(evbuffer* in) {
  err_t r = Read(in);
  if (r != ERR_AGAIN) return r;
  if (state_ != kHeader || evbuffer_get_length(in) > 0) return ERR_TAR;
  return ERR_SUCCESS;
}

// ---- data pipe ----

// Writes and hashes the data of a large entry on two threads while the
// owner goes on reading: done in turn on one thread, the socket read, the
// file write and the SHA-1 of every byte add up. The data goes into a few
// blocks that are used over and over, so that it is still in the
// processor's cache when the two threads get to it; each block is written
// by one thread and hashed by the other at the same time. Once the input
// buffer is used up, a block is filled straight from the socket: the
// connection's own reads come a few KiB at a time and would cost a copy
// on top.
class TarDataPipe {
 public:
  // Null when the threads cannot be had (the owner then does it all).
  static std::unique_ptr<TarDataPipe> Create();
  ~TarDataPipe();
  TarDataPipe(const TarDataPipe&) = delete;
  TarDataPipe& operator=(const TarDataPipe&) = delete;

  // A new entry: its file and its digest, both left to the threads until
  // Settle returns. Only when settled.
  void Begin(OsFile* file, EVP_MD_CTX* sha);
  // Takes at most count bytes, the rest of the entry: first from the front
  // of in, then, once in is empty and fd is not -1, from the socket fd,
  // until it has nothing more for now or budget bytes are taken. Waits
  // while every block is in use, unless the input is used up and something
  // is taken already: then it returns. A block goes to the threads once full, once
  // it ends the entry, or once the input has nothing more for now and it
  // holds kMinHandOver bytes. Returns the bytes taken; *from_socket counts
  // those read from fd.
  size_t Fill(evbuffer* in, int fd, size_t count, size_t budget, size_t* from_socket);
  // Waits until everything taken is written and hashed.
  void Settle();
  // The errno of the first write of the entry that failed; 0 while none
  // did. After the first failure the rest of the entry is not written.
  int write_error() const { return write_error_.load(std::memory_order_acquire); }

  // Every block handed over may wake both threads, and on a busy machine
  // each wake-up waits for a core: blocks of half a MiB keep the wake-ups
  // few, and sixteen of them (made only as the threads fall behind) let
  // the loop go on reading for a while when a thread waits for a core or
  // for the disk.
  static constexpr size_t kBlockSize = 512 * 1024;

 private:
  static constexpr size_t kBlocks = 16;
  // A block the input ran dry in goes to the threads with at least this
  // much in it.
  static constexpr size_t kMinHandOver = 128 * 1024;
  enum Stage { kWrite = 0, kHash = 1 };
  struct Block {
    std::unique_ptr<char[]> data{new char[kBlockSize]};
    size_t size = 0;
    int stages_left = 0;
  };
  class Worker : public IRunnable {
   public:
    Worker(TarDataPipe* pipe, Stage stage) : pipe_(pipe), stage_(stage) {}
    int Run() override {
      pipe_->Loop(stage_);
      return 0;
    }

   private:
    TarDataPipe* pipe_;
    Stage stage_;
  };

  TarDataPipe() = default;
  // Waits for a free block when wait is set; null when none is free
  // otherwise.
  Block* TakeFreeBlock(bool wait);
  // Hands the block being filled to the threads (or back, when empty).
  void HandOver();
  void Loop(Stage stage);
  void Write(const Block& block);

  std::mutex mutex_;
  std::condition_variable work_[2];
  std::condition_variable done_;
  std::deque<Block*> queue_[2];
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  // Blocks handed over and not yet back.
  size_t in_use_ = 0;
  // The block the owner is filling; only the owner's thread touches it.
  Block* filling_ = nullptr;
  bool stopping_ = false;
  OsFile* file_ = nullptr;
  EVP_MD_CTX* sha_ = nullptr;
  std::atomic<int> write_error_{0};
  std::unique_ptr<OsWorkerThread> threads_[2];
};

std::unique_ptr<TarDataPipe> TarDataPipe::Create() {
  std::unique_ptr<TarDataPipe> pipe(new TarDataPipe());
  const char* names[2] = {"TarFileWriter", "TarSha1"};
  for (int i = 0; i < 2; ++i) {
    pipe->threads_[i].reset(
        new OsWorkerThread(names[i], new Worker(pipe.get(), static_cast<Stage>(i)), true));
    if (pipe->threads_[i]->Startup() != 0) {
      YT_LOGW("Start thread fail: tar data is written and hashed on the loop thread");
      return nullptr;  // the destructor stops a thread already started
    }
  }
  return pipe;
}

TarDataPipe::~TarDataPipe() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  for (auto& cv : work_) cv.notify_all();
  for (auto& t : threads_) {
    if (t != nullptr) t->Shutdown();
  }
}

void TarDataPipe::Begin(OsFile* file, EVP_MD_CTX* sha) {
  std::lock_guard<std::mutex> hold(mutex_);
  file_ = file;
  sha_ = sha;
  write_error_.store(0, std::memory_order_release);
}

TarDataPipe::Block* TarDataPipe::TakeFreeBlock(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (free_.empty() && blocks_.size() < kBlocks) {
    blocks_.emplace_back(new Block());
    free_.push_back(blocks_.back().get());
  }
  if (!wait && free_.empty()) return nullptr;
  done_.wait(lock, [this] { return !free_.empty(); });
  Block* block = free_.back();
  free_.pop_back();
  block->size = 0;
  return block;
}

void TarDataPipe::HandOver() {
  Block* block = filling_;
  filling_ = nullptr;
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (block->size == 0) {
    free_.push_back(block);
    return;
  }
  block->stages_left = 2;
  ++in_use_;
  for (auto& q : queue_) q.push_back(block);
  for (auto& cv : work_) cv.notify_one();
}

size_t TarDataPipe::Fill(evbuffer* in, int fd, size_t count, size_t budget,
                         size_t* from_socket) {
  size_t taken = 0;
  bool dry = false;
  while (taken < count && taken < budget && !dry) {
    if (filling_ == nullptr) {
      // Once the input is used up and this call took something, it does
      // not wait for this entry's threads: the rest is still in the
      // socket, whose readiness brings the loop back, and meanwhile the
      // loop serves its other connections, whose threads would otherwise
      // run dry while it waits here.
      bool wait = taken == 0 || evbuffer_get_length(in) > 0;
      filling_ = TakeFreeBlock(wait);
      if (filling_ == nullptr) break;
    }
    size_t room = kBlockSize - filling_->size;
    if (room > count - taken) room = count - taken;
    char* at = filling_->data.get() + filling_->size;
    size_t got = 0;
    size_t have = evbuffer_get_length(in);
    if (have > 0) {
      int n = evbuffer_remove(in, at, have < room ? have : room);
      got = n > 0 ? static_cast<size_t>(n) : 0;
      dry = got == 0;
    } else if (fd >= 0) {
      // Nothing there yet, the end of the stream or a failure: all are
      // left to the connection, whose next read sees them as well.
      int64_t n = OsRecvNoWait(fd, at, room);
      got = n > 0 ? static_cast<size_t>(n) : 0;
      *from_socket += got;
      dry = got < room;
    } else {
      dry = true;
    }
    filling_->size += got;
    taken += got;
    if (filling_->size == kBlockSize || taken == count) HandOver();
  }
  // A part-filled block would wait for the next read, while the loop's
  // core runs other work and pushes it out of the cache: the two threads
  // then read it from memory. Unless it holds too little to be worth a
  // hand-over, it goes now, while it is still in the cache.
  if (dry && filling_ != nullptr && filling_->size >= kMinHandOver) HandOver();
  return taken;
}

void TarDataPipe::Settle() {
  HandOver();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return in_use_ == 0; });
}

void TarDataPipe::Loop(Stage stage) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_[stage].wait(lock, [&] { return stopping_ || !queue_[stage].empty(); });
    if (stopping_) return;
    Block* block = queue_[stage].front();
    queue_[stage].pop_front();
    lock.unlock();
    if (stage == kWrite) {
      Write(*block);
    } else {
      EVP_DigestUpdate(sha_, block->data.get(), block->size);
    }
    lock.lock();
    if (--block->stages_left == 0) {
      free_.push_back(block);
      --in_use_;
      done_.notify_all();
    }
  }
}

void TarDataPipe::Write(const Block& block) {
  if (write_error() != 0) return;
  int64_t written;
  if (internal::g_tar_write_fault != 0) {
    errno = internal::g_tar_write_fault;
    written = -1;
  } else {
    written = file_->WriteBuf(block.data.get(), block.size);
  }
  if (written != static_cast<int64_t>(block.size)) {
    write_error_.store(errno != 0 ? errno : EIO, std::memory_order_release);
  }
}

// ---- entry receiver ----

namespace {
// What one call takes into the pipe at most, so that a fast sender cannot
// keep the loop from its other connections (and progress reports count in
// int32).
constexpr size_t kPipeFillBudget = 4 << 20;
}  // namespace

TarEntryReceiver::TarEntryReceiver() : sha_(EVP_MD_CTX_new()) {}

TarEntryReceiver::~TarEntryReceiver() {
  // The threads stop before the file and the digest they use go.
  pipe_.reset();
  EVP_MD_CTX_free(sha_);
}

err_t TarEntryReceiver::Open(int64_t size, const std::string& base,
                             const std::string& real_path, const std::string& alias,
                             const std::string& name) {
  if (piped_) EndPipe();
  real_path_ = real_path;
  name_ = name;
  sha1_.clear();
  file_.Close();
  bytes_left_ = size;
  write_ = false;
  stamped_ = false;
  if (sha_ == nullptr || EVP_DigestInit_ex(sha_, EVP_sha1(), nullptr) != 1) {
    YT_LOGE("Start SHA-1 fail.");
    return ERR_GENERAL;
  }
  std::string dir = base;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string rel;
  if (real_path.size() > dir.size() && real_path.compare(0, dir.size(), dir) == 0) {
    rel = real_path.substr(dir.size());
  }
  if (!OsIsBeneathPath(rel)) {
    YT_LOGE("Entry path(%s) is not below %s. Try Skip.", Printable(real_path).c_str(),
            Printable(base).c_str());
    return ERR_SUCCESS;
  }
  // Most entries land in folders that are already there: one open beneath
  // the base, held open from one entry to the next, does it. Anything else
  // (a missing folder, something in the way, a base that went) takes the
  // careful path below, from the base's path, which tells the cases apart.
  const int held = base_dir_.Hold(dir) == 0 ? OpenEntryFile(&file_, base_dir_, dir, rel) : -1;
  if (held == 0) {
    StartWriting(size);
    return ERR_SUCCESS;
  }
  if (held == kNameTaken) {
    SkipTakenName();
    return ERR_SUCCESS;
  }
  base_dir_.Release();
  // The base folder (a tree's in-flight folder) is made when missing, but
  // only inside the folder that holds it: a tree root that went away
  // meanwhile is never made anew, nor any folder above it.
  if (!OsDirExists(dir)) {
    size_t cut = dir.rfind('/');
    std::string parent = cut == std::string::npos ? std::string(".") : OsDirName(dir);
    std::string leaf = cut == std::string::npos ? dir : dir.substr(cut);
    if (leaf.empty() || leaf[0] != '/') leaf.insert(0, "/");
    if (OsCreateDirectoryBeneath(parent, leaf) != 0) {
      YT_LOGE("Mkdir(%s) fail: %s", dir.c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
  }
  size_t slash = rel.rfind('/');
  if (slash > 0 && OsCreateDirectoryBeneath(base, rel.substr(0, slash)) != 0) {
    if (errno == ENOTDIR || errno == EEXIST || errno == ELOOP) {
      YT_LOGW("Mkdirhier(%s) fail: %s. Try Skip.", real_path.c_str(), OsGetLastErr());
      return ERR_SUCCESS;
    }
    YT_LOGE("Mkdirhier(%s) fail: %s", real_path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  const int opened = OpenEntryFile(&file_, base, dir, rel);
  if (opened == kNameTaken) {
    SkipTakenName();
    return ERR_SUCCESS;
  }
  if (opened != 0) {
    YT_LOGW("Open file(%s) fail: %s. Try Skip.", real_path.c_str(), OsGetLastErr());
    return ERR_SUCCESS;
  }
  StartWriting(size);
  return ERR_SUCCESS;
}

void TarEntryReceiver::SkipTakenName() {
  YT_LOGW("File(%s) is one name with another file of this transfer on this file system "
          "(names that differ only in case are one name there): skipped, it is received "
          "once the other is in place",
          Printable(real_path_).c_str());
}

void TarEntryReceiver::StartWriting(int64_t size) {
  write_ = true;
  if (size < pipe_min_entry_) return;
  if (pipe_ == nullptr) pipe_ = TarDataPipe::Create();
  if (pipe_ == nullptr) return;
  pipe_->Begin(&file_, sha_);
  piped_ = true;
}

err_t TarEntryReceiver::EndPipe() {
  pipe_->Settle();
  piped_ = false;
  int err = pipe_->write_error();
  if (err == 0) return ERR_SUCCESS;
  file_.Close();
  if (IsDiskFull(err)) {
    YT_LOGE("Disk has no space to write data.");
    disk_full_ = true;
    return ERR_OS_IO;
  }
  // As in the inline path below: the file can no longer match what was
  // sent, so the entry ends in skip mode.
  YT_LOGE("Write data to file(%s) fail: %s", real_path_.c_str(), strerror(err));
  write_ = false;
  return ERR_SUCCESS;
}

void TarEntryReceiver::OpenSkip(int64_t size, const std::string& name) {
  if (piped_) EndPipe();
  file_.Close();
  real_path_.clear();
  name_ = name;
  sha1_.clear();
  bytes_left_ = size;
  write_ = false;
  stamped_ = false;
}

err_t TarEntryReceiver::ReceiveData(evbuffer* in, ITarParserDelegate* delegate, int fd) {
  while (bytes_left_ > 0) {
    if (piped_) {
      if (pipe_->write_error() != 0) {
        err_t r = EndPipe();
        if (r != ERR_SUCCESS) return r;
        continue;  // the rest of the entry is skipped below
      }
      size_t from_socket = 0;
      size_t got = pipe_->Fill(in, fd, static_cast<size_t>(bytes_left_), kPipeFillBudget,
                               &from_socket);
      socket_bytes_ += from_socket;
      if (got == 0) return ERR_AGAIN;
      bytes_left_ -= static_cast<int64_t>(got);
      AddProgress(delegate, got);
      // The socket's turn is over once the input is used up.
      if (bytes_left_ > 0 && evbuffer_get_length(in) == 0) return ERR_AGAIN;
      continue;
    }
    if (evbuffer_get_length(in) == 0) return ERR_AGAIN;
    evbuffer_iovec vec;
    if (evbuffer_peek(in, -1, nullptr, &vec, 1) < 1) return ERR_AGAIN;
    size_t count = vec.iov_len;
    if (static_cast<int64_t>(count) > bytes_left_) count = static_cast<size_t>(bytes_left_);
    if (write_) {
      int64_t written;
      if (internal::g_tar_write_fault != 0) {
        errno = internal::g_tar_write_fault;
        written = -1;
      } else {
        written = file_.WriteBuf(vec.iov_base, count);
      }
      if (written == static_cast<int64_t>(count)) {
        EVP_DigestUpdate(sha_, vec.iov_base, count);
      } else if (IsDiskFull(errno)) {
        YT_LOGE("Disk has no space to write data.");
        disk_full_ = true;
        file_.Close();
        return ERR_OS_IO;
      } else {
        // The file can no longer match what was sent: finish the entry in
        // skip mode so it is reported as skipped, never as received.
        YT_LOGE("Write data to file(%s) fail: %s", real_path_.c_str(), OsGetLastErr());
        file_.Close();
        write_ = false;
      }
    }
    bytes_left_ -= static_cast<int64_t>(count);
    evbuffer_drain(in, count);
    AddProgress(delegate, count);
  }
  FlushProgress(delegate);
  if (piped_) {
    err_t r = EndPipe();
    if (r != ERR_SUCCESS) return r;
  }
  if (write_) Stamp(delegate);
  file_.Close();
  if (write_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha_, digest, &len);
    Sha1ToHex(digest, &sha1_);
  }
  return ERR_SUCCESS;
}

void TarEntryReceiver::Stamp(ITarParserDelegate* delegate) {
  int32_t mode = 0;
  int64_t mtime = 0;
  if (delegate == nullptr || !file_.IsOpen() || !delegate->GetEntryMeta(name_, &mode, &mtime)) {
    return;
  }
  // The time last: nothing written after it moves it again.
  if (file_.SetMode(mode) != 0 || file_.SetMtime(mtime) != 0) {
    YT_LOGW("Set mode and time of (%s) fail: %s", real_path_.c_str(), OsGetLastErr());
    return;
  }
  stamped_ = true;
}

void TarEntryReceiver::AddProgress(ITarParserDelegate* delegate, size_t count) {
  unreported_ += static_cast<int64_t>(count);
  if (OsMonotonicMs() - last_report_ms_ >= kProgressIntervalMs) FlushProgress(delegate);
}

void TarEntryReceiver::FlushProgress(ITarParserDelegate* delegate) {
  last_report_ms_ = OsMonotonicMs();
  while (unreported_ > 0) {
    int32_t part = unreported_ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(unreported_);
    unreported_ -= part;
    if (delegate != nullptr) delegate->OnBytesReceived(real_path_, name_, part);
  }
}

err_t TarEntryReceiver::ReceiveEof(evbuffer* in, ITarParserDelegate* delegate) {
  err_t r = ReceiveData(in, delegate, -1);
  if (r != ERR_AGAIN) return r;
  FlushProgress(delegate);
  YT_LOGE("uncompleted tar data recevied.");
  if (piped_) EndPipe();
  file_.Close();
  return ERR_TAR;
}

// ---- parser ----

TarParser::TarParser(ITarParserDataSource* source, ITarParserDelegate* delegate)
    : source_(source), delegate_(delegate) {}

TarParser::~TarParser() {}

err_t TarParser::Parse(bufferevent* bev) {
  // Only a bufferevent straight on its socket: a filter's input is not the
  // socket's bytes.
  socket_fd_ = bufferevent_get_underlying(bev) == nullptr ? bufferevent_getfd(bev) : -1;
  err_t r = Parse(bufferevent_get_input(bev));
  socket_fd_ = -1;
  return r;
}

err_t TarParser::StartEntry() {
  const TarHeader& header = header_reader_.header();
  std::string name = header.GetName();
  int64_t size = 0;
  if (!header.GetSize(&size)) {
    YT_LOGE("Tar entry(%s) size out of range.", Printable(name).c_str());
    return ERR_TAR;
  }
  if (!source_->AdmitEntry(name, size)) return ERR_TAR;
  // Asked for every entry, so the source sees each one in stream order.
  std::string base = source_->GetBaseDir(name);
  if (name != kMetaName && !IsSafeTreePath(name)) {
    YT_LOGW("Refused tar entry name(%s), skipped.", Printable(name).c_str());
    receiver_.OpenSkip(size, name);
    return ERR_SUCCESS;
  }
  if (base.empty()) {
    receiver_.OpenSkip(size, name);
    return ERR_SUCCESS;
  }
  std::string real_path = source_->GetRealPath(name);
  std::string alias = source_->GetAlias(name);
  if (delegate_ != nullptr) delegate_->OnFileBegin(real_path, name);
  return receiver_.Open(size, base, real_path, alias, name);
}

void TarParser::EndEntry() {
  if (delegate_ != nullptr) {
    if (receiver_.writing()) {
      delegate_->OnWrittenFileEnd(receiver_.real_path(), receiver_.name(), receiver_.sha1(),
                                  receiver_.stamped());
    } else {
      delegate_->OnFileSkip(receiver_.real_path(), receiver_.name());
    }
  }
  header_reader_.Reset();
  state_ = kHeader;
}

err_t TarParser::Parse(evbuffer* in) {
  while (state_ == kHeader || state_ == kData) {
    if (state_ == kHeader) {
      err_t r = header_reader_.Read(in);
      if (r == ERR_AGAIN) return ERR_AGAIN;
      if (r == ERR_SUCCESS) r = StartEntry();
      if (r != ERR_SUCCESS) {
        state_ = kFailed;
        last_ = r;
        break;
      }
      state_ = kData;
    } else {
      err_t r = receiver_.Receive(in, delegate_, socket_fd_);
      if (r == ERR_AGAIN) return ERR_AGAIN;
      if (r != ERR_SUCCESS) {
        state_ = kFailed;
        last_ = r;
        break;
      }
      EndEntry();
    }
  }
  return state_ == kFinished ? ERR_SUCCESS : last_;
}

err_t TarParser::ParseEof(bufferevent* bev) { return ParseEof(bufferevent_get_input(bev)); }

err_t TarParser::ParseEof(evbuffer* in) {
  // A failure in the remaining input, or a parser already finished.
  if (Parse(in) != ERR_AGAIN) return ERR_INVALID_MESSAGE;
  err_t r;
  if (state_ == kHeader) {
    r = header_reader_.ReadEof(in);
  } else if (state_ == kData) {
    r = receiver_.ReceiveEof(in, delegate_);
    if (r == ERR_SUCCESS) EndEntry();  // cannot happen: Parse consumed all it could
  } else {
    r = ERR_GENERAL;
  }
  state_ = r == ERR_SUCCESS ? kFinished : kFailed;
  if (r != ERR_SUCCESS) last_ = r;
  return r;
}

}  // namespace yt
