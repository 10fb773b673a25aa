// The read of a store file on the writer thread: the job's record, which
// holds a copy of the path and all the job uses.
// Config layer: calls the file reads of the utilities, the writer's order
// (platform) and the log.
#include "config/store_file_aside.h"

#include <fcntl.h>

#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "platform/write_order.h"

namespace {

// The read on the writer: the path, the admission, and what it found.
struct StoreFileJob {
  std::string path;
  const std::function<bool(uint64_t)>* admit = nullptr;
  StoreFileRead* read = nullptr;
  FileReadResult result;
};

// On the writer thread: nothing shared is touched (no log), so the server
// thread logs what it found afterwards. Store files are written on this
// thread alone, so the size holds from the admission to the read. A file
// whose size is not known (above 2 GiB, say) is admitted only when it is
// missing.
void RunStoreFileRead(void* data) {
  auto* job = static_cast<StoreFileJob*>(data);
  const int32_t size = GetSizeOfFile(job->path);
  const bool missing = size < 0 && FileExists(job->path) == 0;
  if (!missing && !(*job->admit)(size >= 0 ? static_cast<uint64_t>(size) : UINT64_MAX)) {
    job->read->refused = true;
    job->result.code = FR_NO_MEMORY;
    return;
  }
  job->result = ReadFileQuietly(AT_FDCWD, job->path.c_str(), job->read->text);
}

}  // namespace

bool ReadStoreFileAside(const std::string& path, const std::function<bool(uint64_t)>& admit,
                        StoreFileRead* read) {
  *read = StoreFileRead{};
  StoreFileJob job;
  job.path = path;
  job.admit = &admit;
  job.read = read;
  if (!ReadInWriteOrder(RunStoreFileRead, &job)) return false;
  read->code = read->refused ? job.result.code : LogFileReadResult(job.result, job.path);
  if (read->code != FR_OK) read->text.clear();
  return true;
}
