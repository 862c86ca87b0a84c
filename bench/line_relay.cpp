// A serial line for benchmarks (POSIX): two pseudo-terminals, one for each
// end of a cradle HotSync, with the bytes relayed between them no faster
// than a serial line of the given speed carries them (ten bit times a byte:
// start, eight data bits, stop), each direction on its own, as a line's two
// wires are.
//
//   line_relay BITS_PER_SECOND READY_FILE
//
// Writes "desktop PATH" and "handheld PATH" to READY_FILE once both ends are
// open, relays until it gets SIGTERM or SIGINT, then prints the bytes
// carried each way and the time they took on the line:
//   handheld_to_desktop_bytes N
//   desktop_to_handheld_bytes N
//   line_seconds S
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

void Stop(int) { g_stop = true; }

int OpenMaster(std::string* path) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname(fd) == nullptr) return -1;
  *path = ptsname(fd);
  return fd;
}

// Bytes from `from` go to `to`, each piece no sooner than the line would
// have carried it. A closed far end (its program not there yet, or gone) is
// waited out.
void Relay(int from, int to, double bitsPerSecond, std::atomic<long long>* carried) {
  const auto byteTime = std::chrono::duration<double>(10.0 / bitsPerSecond);
  auto lineFree = Clock::now();
  char buffer[256];  // small pieces: the far end sees bytes arrive as on a line
  while (!g_stop) {
    pollfd entry{from, POLLIN, 0};
    if (poll(&entry, 1, 20) <= 0) continue;
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const auto now = Clock::now();
    if (lineFree < now) lineFree = now;
    lineFree += std::chrono::duration_cast<Clock::duration>(byteTime * double(n));
    std::this_thread::sleep_until(lineFree);
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = write(to, buffer + sent, size_t(n - sent));
      if (w > 0) {
        sent += w;
      } else {
        pollfd out{to, POLLOUT, 0};
        poll(&out, 1, 20);
        if (g_stop) break;
      }
    }
    *carried += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atof(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: line_relay BITS_PER_SECOND READY_FILE\n");
    return 2;
  }
  const double bitsPerSecond = std::atof(argv[1]);
  std::string desktopPath, handheldPath;
  const int desktop = OpenMaster(&desktopPath);
  const int handheld = OpenMaster(&handheldPath);
  if (desktop < 0 || handheld < 0) {
    std::perror("line_relay: no pseudo-terminal");
    return 1;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  std::atomic<long long> up{0}, down{0};
  std::thread toDesktop(Relay, handheld, desktop, bitsPerSecond, &up);
  std::thread toHandheld(Relay, desktop, handheld, bitsPerSecond, &down);
  {
    const std::string ready = std::string(argv[2]) + ".part";
    FILE* out = std::fopen(ready.c_str(), "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "desktop %s\nhandheld %s\n", desktopPath.c_str(), handheldPath.c_str());
    std::fclose(out);
    if (std::rename(ready.c_str(), argv[2]) != 0) return 1;
  }
  toDesktop.join();
  toHandheld.join();
  std::printf("handheld_to_desktop_bytes %lld\n", up.load());
  std::printf("desktop_to_handheld_bytes %lld\n", down.load());
  std::printf("line_seconds %.3f\n", double(up.load() + down.load()) * 10.0 / bitsPerSecond);
  return 0;
}
