// Benchmark of the saves that write every user's file of a large store, each
// against the floor of the same bytes written durably one file at a time:
// the first start of a version-1 home (users.xml read, then the upgrade
// writes userlist.xml and every users/%08X.xml) and a 6655 (SetUsersXML with
// a version-1 document that changes every user, called in-process as its
// handler calls it). The floor of each: every file it wrote (users.xml and
// its backup too for the 6655), their bytes read back first (not timed),
// written again by a plain loop into a directory beside them: for each file
// a temporary file, its bytes, fsync, close, rename; the directories synced
// once at the end. Prints each figure beside its floor and the ratio, and
// the machine's load (/proc/loadavg) before and after.
// A program, not a test: run it by hand (users_upgrade_bench [users], 100,000
// by default).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "directory/user_records.h"
#include "directory/users_files.h"
#include "directory/users_xml_exchange.h"
#include "foundation/settings/server_settings.h"
#include "users_bench_home.h"

namespace {

using users_bench::Since;
using users_bench::Span;
using users_bench::Start;

std::string LoadAverage() {
  FILE* fp = fopen("/proc/loadavg", "r");
  if (fp == nullptr) return "?";
  char line[128] = "";
  if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
  fclose(fp);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool ReadAll(const std::string& path, std::string& out) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  out.clear();
  char piece[65536];
  size_t n = 0;
  while ((n = fread(piece, 1, sizeof piece, fp)) > 0) out.append(piece, n);
  const bool ok = ferror(fp) == 0;
  fclose(fp);
  return ok;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The files of `home` a save of every user wrote: userlist.xml, every file
// in users/, and `others` (names within the home).
std::vector<std::string> FilesWritten(const std::string& home, const std::vector<std::string>& others) {
  std::vector<std::string> names = others;
  names.push_back(kUserListFileName);
  for (const auto& entry : std::filesystem::directory_iterator(home + kUsersDirectoryName)) {
    names.push_back(std::string(kUsersDirectoryName) + entry.path().filename().string());
  }
  return names;
}

// The floor: the bytes of `names` (within the home) written durably by a
// plain loop into home/floor/, each through a temporary file, fsync and
// rename; both directories synced at the end. The total bytes in *bytes.
Span DurableLoopFloor(const std::string& home, const std::vector<std::string>& names, size_t* bytes) {
  std::vector<std::pair<std::string, std::string>> files;  // path in the floor, bytes
  const std::string floor = home + "floor/";
  std::filesystem::create_directories(floor + kUsersDirectoryName);
  *bytes = 0;
  for (const std::string& name : names) {
    std::string content;
    if (!ReadAll(home + name, content)) {
      fprintf(stderr, "cannot read %s%s\n", home.c_str(), name.c_str());
      return Span{};
    }
    *bytes += content.size();
    files.emplace_back(floor + name, std::move(content));
  }
  const users_bench::Clock t = Start();
  for (const auto& [path, content] : files) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, content) || fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
      perror(temp.c_str());
      return Span{};
    }
  }
  SyncDirectory(floor + kUsersDirectoryName);
  SyncDirectory(floor);
  const Span s = Since(t);
  std::error_code ec;
  std::filesystem::remove_all(floor, ec);
  return s;
}

void Line(const char* what, const Span& s, const Span& floor) {
  printf("  %-44s %9.3f s (CPU %8.3f, system %7.3f)", what, s.wall, s.cpu, s.sys);
  if (floor.wall > 0) printf("   floor %9.3f s   x%.3f", floor.wall, s.wall / floor.wall);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 100000;
  if (n <= 0) return 2;
  printf("%d users; load average before: %s\n", n, LoadAverage().c_str());
  const std::string dir = users_bench::MakeTempDirectory("torvane-upgrade-bench");
  if (dir.empty()) return 1;
  const std::string home = dir + "/";
  users_bench::ResetStores();
  SetHomeDirectory(home.c_str());
  const std::string usersPath = home + kUsersFileName;
  GetServerSettings().usersFilePath = usersPath;
  {
    const std::string v1 = users_bench::MakeVersion1(n, 0);
    FILE* fp = fopen(usersPath.c_str(), "wb");
    if (fp == nullptr || fwrite(v1.data(), 1, v1.size(), fp) != v1.size() || fclose(fp) != 0) return 1;
  }

  // The first start: users.xml read whole, then the upgrade.
  users_bench::Clock t = Start();
  bool ok = ReadUsersXML(usersPath.c_str()) == 0 && EnsureUserLoginSections() == 0 && AssignUserUIDs() == 0;
  const Span load = Since(t);
  t = Start();
  ok = ok && WriteUserList(home.c_str(), nullptr) == 0;
  const Span upgrade = Since(t);
  ok = ok && GetUserCount() == n;
  size_t upgradeBytes = 0;
  const std::vector<std::string> upgraded = FilesWritten(home, {});
  const Span upgradeFloor = ok ? DurableLoopFloor(home, upgraded, &upgradeBytes) : Span{};
  if (!ok || upgradeFloor.wall <= 0) {
    fprintf(stderr, "the upgrade failed\n");
    return 1;
  }

  // A 6655 that changes every user: its document is a revision of the first.
  const std::string document = users_bench::MakeVersion1(n, 1);
  t = Start();
  ok = SetUsersXML(document.c_str()) == 0;
  const Span replace = Since(t);
  std::string sample;
  ok = ok && GetUserCount() == n && ReadAll(UserFilePath(home, 1), sample) && sample.find(">1000") != std::string::npos;
  size_t replaceBytes = 0;
  const std::vector<std::string> replaced =
      FilesWritten(home, {kUsersFileName, std::string(kUsersFileName) + kUsersFileBackupSuffix});
  const Span replaceFloor = ok ? DurableLoopFloor(home, replaced, &replaceBytes) : Span{};
  if (!ok || replaceFloor.wall <= 0) {
    fprintf(stderr, "the 6655 failed\n");
    return 1;
  }

  printf("wall-clock seconds; floor: the same files' bytes written by a plain loop (temporary file, fsync, "
         "rename each); x: the figure over its floor\n");
  printf("  upgrade writes %zu files, %.1f MB; the 6655 %zu files, %.1f MB\n", upgraded.size(), upgradeBytes / 1e6,
         replaced.size(), replaceBytes / 1e6);
  Line("first start: users.xml read", load, Span{});
  Line("first start: upgrade (save of every user)", upgrade, upgradeFloor);
  const Span start{load.wall + upgrade.wall, load.cpu + upgrade.cpu, load.sys + upgrade.sys};
  Line("first start: read and upgrade", start, upgradeFloor);
  Line("6655 SetUsersXML, every user changed", replace, replaceFloor);
  printf("load average after: %s\n", LoadAverage().c_str());
  users_bench::ResetStores();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
