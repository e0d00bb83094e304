// The VGA device in POSIX shared memory.
#include "platform/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vemo::platform {

DisplayState* g_display = nullptr;

namespace {

constexpr int kNameAttempts = 16;

DeviceState* g_device = nullptr;
std::string g_name;        // shm name of the current device
bool g_created = false;    // this process created it and must remove it
pid_t g_creator = 0;

void remove_at_exit() {
  if (g_created && g_creator == getpid()) remove_device();
}

DeviceState* map_shared(int fd) {
  void* p = mmap(nullptr, sizeof(DeviceState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<DeviceState*>(p);
}

}  // namespace

DeviceState* create_device(Clock clock, int64_t speed) {
  // The name is the creator's pid and 64 random bits from the kernel, so
  // that nobody can guess it; a name that is taken (a stale device of a
  // dead run) is tried again with new bits.
  char name[64];
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return nullptr;
    std::snprintf(name, sizeof name, "/vemo-%d-%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(bits));
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) return nullptr;
  }
  if (fd < 0) return nullptr;
  // The pages are taken now: a device that was only truncated to its size
  // would fault (SIGBUS) at its first touch on a full /dev/shm.
  if (int error = posix_fallocate(fd, 0, sizeof(DeviceState)); error != 0) {
    close(fd);
    shm_unlink(name);
    errno = error;
    return nullptr;
  }
  DeviceState* d = map_shared(fd);
  close(fd);
  if (!d) {
    shm_unlink(name);
    return nullptr;
  }
  reset_device(d, clock, speed);
  g_device = d;
  g_display = d;
  g_name = name;
  if (!g_created) std::atexit(remove_at_exit);
  g_created = true;
  g_creator = getpid();
  setenv(kDeviceEnv, name, 1);
  return d;
}

DeviceState* attach_device() {
  const char* name = std::getenv(kDeviceEnv);
  if (!name || !*name) return nullptr;
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(DeviceState)) {
    close(fd);
    return nullptr;
  }
  DeviceState* d = map_shared(fd);
  close(fd);
  if (!d || d->magic != kDeviceMagic || d->version != kDeviceVersion) return nullptr;
  g_device = d;
  g_display = d;
  g_name = name;
  return d;
}

DeviceState* use_local_device() {
  static DeviceState* local = new (std::align_val_t(64)) DeviceState;
  reset_device(local, Clock::Virtual, kSpeedNative);
  g_device = local;
  g_display = local;
  g_name.clear();
  return local;
}

DeviceState* device() {
  if (!g_device) {
    // A program started on its own: attach to the run's device, or be the
    // first process of a run and create one.
    if (!attach_device() && !create_device(Clock::Virtual, kSpeedNative)) use_local_device();
  }
  return g_device;
}

void remove_device() {
  if (g_created && !g_name.empty()) {
    shm_unlink(g_name.c_str());
    g_created = false;
  }
}

DisplayState* open_display() { return device(); }

std::string device_name() { return g_name; }

}  // namespace vemo::platform
