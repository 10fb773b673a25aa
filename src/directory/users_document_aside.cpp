// The all-users document in its steps across the writer thread and a
// worker: the jobs' records, which hold copies of all they use.
// Directory layer: calls the users XML exchange and filter, the writer's
// order and the workers (platform), the task's cancel and the log.
#include "directory/users_document_aside.h"

#include <string>
#include <vector>

#include "directory/users_xml_filter.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "platform/task_cancel.h"
#include "platform/worker_pool.h"
#include "platform/write_order.h"

namespace {

// The read of the files on the writer: copies of the home and the list,
// the admission, and what it found.
struct FilesRead {
  std::string home;
  std::vector<UID> uids;
  const std::function<bool(uint64_t)>* admit = nullptr;
  AllUsersFiles* files = nullptr;
};

void RunFilesRead(void* data) {
  auto* job = static_cast<FilesRead*>(data);
  ReadAllUsersFiles(job->home, job->uids, *job->admit, job->files);
}

// The cut on a worker: the files read, and whose secrets stay.
struct SecretsCut {
  AllUsersFiles* files = nullptr;
  UID keepFor = 0;
};

void RunSecretsCut(void* data) {
  auto* job = static_cast<SecretsCut*>(data);
  CutPasswordSecretsInPlace(*job->files, job->keepFor);
}

}  // namespace

bool ReadUsersFilesAside(const char* home, const std::function<bool(uint64_t)>& admit, AllUsersFiles* files,
                         int* failReason) {
  *files = AllUsersFiles{};
  FilesRead read;
  read.files = files;
  read.admit = &admit;
  // The moment of the document: the list as it is now, and the files once
  // the writes handed over before have run, before any handed over after.
  if ((*failReason = ReadAllUsersList(home, &read.uids)) != FR_OK) return true;
  read.home = home;
  return ReadInWriteOrder(RunFilesRead, &read);
}

bool CutPasswordSecretsAside(AllUsersFiles* files, UID keepFor) {
  if (files->code != FR_OK) return true;
  SecretsCut cut{files, keepFor};
  if (RunOnWorker(RunSecretsCut, &cut)) return true;
  if (RunningTaskCancelled()) return false;
  WriteLog(1, "The users document is not cut for the caller: the workers' queues are full");
  *files = AllUsersFiles{};
  files->code = FR_NO_MEMORY;
  files->refused = true;
  return true;
}
