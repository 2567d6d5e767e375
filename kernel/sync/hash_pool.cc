/*
 * Hashes a window of files by handing the pool one index per job; each Job is written by one
 * thread, so the results need no lock.
 */
#include "kernel/sync/hash_pool.h"

#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/string_util.h"

namespace yt {

void FileHashPool::HashAll(std::vector<Job>* jobs) {
  pool_.RunAll(jobs->size(), [jobs](size_t i) { HashOne(&(*jobs)[i]); });
}

void FileHashPool::HashOne(Job* job) {
  job->read_ns = OsRealtimeNs();
  job->result = job->root.empty() ? FileSha1(job->path, job->alias, &job->sha1)
                                  : FileSha1Beneath(job->root, job->rel, &job->sha1);
}

}  // namespace yt
