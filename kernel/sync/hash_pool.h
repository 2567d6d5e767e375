// Hashes the files a scan found changed on a few threads at once. The scan
// hands over a window of files, waits until every one has its digest or its
// failure, and then writes the rows in its own order.
#ifndef YT_KERNEL_SYNC_HASH_POOL_H_
#define YT_KERNEL_SYNC_HASH_POOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/runtime/error.h"
#include "kernel/sync/job_pool.h"

namespace yt {

class FileHashPool {
 public:
  struct Job {
    std::string path;  // absolute
    // When root is set, the file is opened as rel beneath it, one name at a
    // time where the whole path is past the system's limit, following no
    // link.
    std::string root;
    std::string rel;
    std::string alias;
    std::string sha1;  // set when result is 0
    err_t result = ERR_GENERAL;
    // When the read began (OsRealtimeNs).
    int64_t read_ns = 0;
  };

  // helpers: threads besides the caller's own (started on the first window
  // that has more than one job; 0 hashes everything on the caller).
  explicit FileHashPool(int helpers) : pool_(helpers, "Sha1Worker") {}

  // Fills in every job's result; the calling thread hashes too. Returns
  // when all are done.
  void HashAll(std::vector<Job>* jobs);
  // Fills in one job's result on the calling thread.
  static void HashOne(Job* job);

  // Helpers for a machine of this many cores: a few, never more than 3.
  static int HelpersFor(int cores) { return JobPool::HelpersFor(cores); }

 private:
  JobPool pool_;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_HASH_POOL_H_
