// The floor a TCP round trip sets for a network HotSync (POSIX): the same
// turns of the same sizes, each side waiting for the other's whole turn, as
// plain bytes over the loopback address.
//
//   ping_pong record LISTEN_PORT DESKTOP_PORT TURNS_FILE
//     waits on 127.0.0.1:LISTEN_PORT for the handheld, connects it to the
//     desktop listening on 127.0.0.1:DESKTOP_PORT, relays both ways until
//     either closes, and writes the turns: one line "h N" or "d N" for each
//     run of bytes one side sent before the other spoke (h: the handheld).
//     Prints "ready PORT" once it listens (LISTEN_PORT 0: any free port).
//   ping_pong replay TURNS_FILE
//     plays the turns between two threads over a loopback connection and
//     prints "replay_seconds S turns T bytes B".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    std::perror("ping_pong: listen");
    std::exit(1);
  }
  return fd;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("ping_pong: connect");
    std::exit(1);
  }
  NoDelay(fd);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

int Record(uint16_t listenPort, uint16_t desktopPort, const char* turnsFile) {
  const int listener = Listen(listenPort);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("ready %u\n", unsigned(ntohs(address.sin_port)));
  std::fflush(stdout);
  pollfd waiting{listener, POLLIN, 0};
  if (poll(&waiting, 1, 60000) <= 0) {
    std::fprintf(stderr, "ping_pong: no handheld within 60 s\n");
    return 1;
  }
  const int handheld = accept(listener, nullptr, nullptr);
  close(listener);
  if (handheld < 0) return 1;
  NoDelay(handheld);
  const int desktop = Connect(desktopPort);
  std::vector<std::pair<char, size_t>> turns;
  char buffer[65536];
  for (;;) {
    pollfd both[2] = {{handheld, POLLIN, 0}, {desktop, POLLIN, 0}};
    if (poll(both, 2, 120000) <= 0) break;
    bool closed = false;
    for (int side = 0; side < 2; ++side) {
      if (both[side].revents == 0) continue;
      const int from = both[side].fd;
      const int to = side == 0 ? desktop : handheld;
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0 || !WriteAll(to, buffer, size_t(n))) {
        closed = true;
        break;
      }
      const char who = side == 0 ? 'h' : 'd';
      if (!turns.empty() && turns.back().first == who) {
        turns.back().second += size_t(n);
      } else {
        turns.emplace_back(who, size_t(n));
      }
    }
    if (closed) break;
  }
  close(handheld);
  close(desktop);
  std::ofstream out(turnsFile);
  for (const auto& [who, size] : turns) out << who << ' ' << size << '\n';
  return out ? 0 : 1;
}

int Replay(const char* turnsFile) {
  std::vector<std::pair<char, size_t>> turns;
  std::ifstream in(turnsFile);
  char who = 0;
  size_t size = 0;
  size_t largest = 0;
  size_t bytes = 0;
  while (in >> who >> size) {
    turns.emplace_back(who, size);
    largest = std::max(largest, size);
    bytes += size;
  }
  const int listener = Listen(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  int desktop = -1;
  std::thread acceptor([&] {
    desktop = accept(listener, nullptr, nullptr);
    NoDelay(desktop);
  });
  const int handheld = Connect(port);
  acceptor.join();
  close(listener);
  const auto start = std::chrono::steady_clock::now();
  // Each side sends its turns and reads the other's, in order.
  const auto play = [&](int fd, char self) {
    std::vector<char> buffer(largest);
    for (const auto& [turn, bytesOfTurn] : turns) {
      const bool ok = turn == self ? WriteAll(fd, buffer.data(), bytesOfTurn)
                                   : ReadAll(fd, buffer.data(), bytesOfTurn);
      if (!ok) std::exit(1);
    }
  };
  std::thread desktopSide(play, desktop, 'd');
  play(handheld, 'h');
  desktopSide.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("replay_seconds %.6f turns %zu bytes %zu\n", seconds, turns.size(), bytes);
  close(handheld);
  close(desktop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "record") == 0) {
    return Record(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "replay") == 0) return Replay(argv[2]);
  std::fprintf(stderr,
               "usage: ping_pong record LISTEN_PORT DESKTOP_PORT TURNS_FILE\n"
               "       ping_pong replay TURNS_FILE\n");
  return 2;
}
