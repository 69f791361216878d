// What the fresh reads cost: every read a decision rests on (a record under its lock, the
// module list, a lock's own line, a file's size) against the same read made as before, an
// open, a look at the open file, one positional read and a close. On a local disk the
// fresh read is the ordinary one and must cost no more; on a share (a FUSE mount given as
// the second directory) it reads past this machine's cache, which costs what the server
// takes to answer.
//
//   fresh_bench DIRECTORY [SHARE-DIRECTORY] [CALLS]
//
// Prints, per read and directory, the median of seven rounds in microseconds a call, the
// old way and the fresh way interleaved round by round so the machine's load falls on both.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/files/bounded.h"
#include "platform/files/common.h"

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The read as it was made before, with the same steps: the name looked up, opened and
// looked at (files::OpenRegular), read to the length or the end (files::ReadAllAt), closed.
std::string ReadAsBefore(const std::string& path, int flags, int64_t offset, size_t length) {
  const std::string real = kvarn::ResolvePath(path);
  struct stat info;
  const int fd = kvarn::files::OpenRegular(real, flags, &info);
  if (fd < 0) std::exit(1);
  std::string bytes(length, '\0');
  if (kvarn::files::ReadAllAt(fd, offset, bytes.data(), length) < 0) std::exit(1);
  ::close(fd);
  return bytes;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds a call, the median of seven rounds of calls each.
void Compare(const char* what, int calls, const std::function<void()>& before,
             const std::function<void()>& fresh) {
  std::vector<double> old, now;
  for (int round = 0; round < 7; round++) {
    for (auto [run, into] : {std::pair{&before, &old}, std::pair{&fresh, &now}}) {
      const double start = Now();
      for (int i = 0; i < calls; i++) (*run)();
      into->push_back((Now() - start) / calls * 1e6);
    }
  }
  const double b = Median(old), f = Median(now);
  std::printf("  %-44s before %7.2f us   fresh %7.2f us   (%+.1f %%)\n", what, b, f,
              (f - b) / b * 100);
}

void Measure(const std::string& dir, int calls) {
  const std::string dte = dir + "/KVARN.DTE", players = dir + "/PLAYER.DAT",
                    list = dir + "/3RDPARTY.DAT", lock = dir + "/KVARN.DTX";
  Write(dte, std::string(2000, '\x11'));
  Write(players, std::string(236 * 100, 'p'));
  std::string listBytes = ";Duskmoor 3rd party data file\r\n";
  for (int i = 0; i < 20; i++) listBytes += "C:\\DOORS\\DOOR" + std::to_string(i) + ".EXE *\r\n`0Door\r\n";
  Write(list, listBytes);
  Write(lock, "K bbs1 4711 3f9c0a1e5b7d2468\r\n");
  std::printf("%s (%d calls a round)\n", dir.c_str(), calls);
  Compare("daily-play record (ReadRecord, 4 bytes)", calls,
          [&] { ReadAsBefore(dte, O_RDONLY, 1200, 4); },
          [&] { kvarn::ReadRecord(dte, 1200, 4); });
  Compare("record for update (ReadRecordForUpdate)", calls,
          [&] { ReadAsBefore(dte, O_RDWR, 1200, 4); },
          [&] {
            std::string record;
            kvarn::ReadRecordForUpdate(dte, 1200, 4, record);
          });
  Compare("player record (ReadRecord, 236 bytes)", calls,
          [&] { ReadAsBefore(players, O_RDONLY, 236 * 57, 236); },
          [&] { kvarn::ReadRecord(players, 236 * 57, 236); });
  Compare("module list (ReadWholeFileBounded)", calls,
          [&] {
            const std::string real = kvarn::ResolvePath(list);
            struct stat info;
            const int fd = kvarn::files::OpenRegular(real, O_RDONLY, &info);
            std::string all;
            if (fd < 0 || info.st_size > (16 << 20) || !kvarn::files::ReadToEnd(fd, all, 16 << 20))
              std::exit(1);
            ::close(fd);
          },
          [&] { kvarn::ReadWholeFileBounded(list, 16 << 20); });
  Compare("lock's line (ReadFileHead, 256 bytes)", calls,
          [&] { ReadAsBefore(lock, O_RDONLY, 0, 256); },
          [&] {
            kvarn::FileHead head;
            kvarn::ReadFileHead(lock, 256, head);
          });
  Compare("a file's size (ReadWriteFileSize)", calls,
          [&] { ReadAsBefore(dte, O_RDWR, 0, 0); },
          [&] { kvarn::ReadWriteFileSize(dte); });
  for (const std::string& name : {dte, players, list, lock}) ::unlink(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fresh_bench DIRECTORY [SHARE-DIRECTORY] [CALLS]\n");
    return 2;
  }
  const int calls = argc > 3 ? std::atoi(argv[3]) : 20000;
  Measure(argv[1], calls);
  if (argc > 2 && std::string(argv[2]) != "-") Measure(argv[2], std::max(calls / 20, 50));
  return 0;
}
