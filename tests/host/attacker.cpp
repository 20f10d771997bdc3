// What another local user can do to a call, for the attack tests.
//
//   attacker swap FOLDER VICTIM SECONDS
//     watches FOLDER and, for every "tmpis" file that appears, moves it
//     aside and puts a link to VICTIM under its name; prints the count.
//   attacker event NAME
//     creates the named semaphore /NAME readable and writable by all and
//     posts it, as a cancellation would.
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;
void Stop(int) { gStop = 1; }

int Swap(const std::string& folder, const char* victim, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int swaps = 0;
  signal(SIGTERM, &Stop);
  while (!gStop && std::chrono::steady_clock::now() < end) {
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "tmpis", 5) != 0) continue;
        const std::string name = folder + "/" + entry->d_name;
        const std::string aside = folder + "/stolen-" + entry->d_name;
        if (rename(name.c_str(), aside.c_str()) == 0 && symlink(victim, name.c_str()) == 0) ++swaps;
      }
      closedir(dir);
    }
    usleep(200);
  }
  std::printf("%d\n", swaps);
  return 0;
}

int Event(const char* name) {
  const std::string semName = std::string("/") + name;
  umask(0);
  sem_t* semaphore = sem_open(semName.c_str(), O_CREAT, 0666, 0u);
  if (semaphore == SEM_FAILED) return 1;
  const int posted = sem_post(semaphore);
  sem_close(semaphore);
  return posted == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "swap") == 0) return Swap(argv[2], argv[3], std::atof(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "event") == 0) return Event(argv[2]);
  std::fputs("usage: attacker swap FOLDER VICTIM SECONDS | attacker event NAME\n", stderr);
  return 2;
}
