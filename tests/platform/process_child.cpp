// The worker that the process tests start. What it does is its first
// argument's:
//   args A...     prints the number of arguments, then each in brackets
//   where         prints the folder it runs in
//   input         prints how many bytes its standard input held
//   exit N        exits with status N
//   send H TEXT   sends TEXT over the connection handed over as H, then
//                 waits to be killed (it keeps the connection)
//   sleep         waits to be killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os/net.h"

namespace {

[[noreturn]] void WaitToBeKilled() {
  // Bounded all the same: a test that forgot it ends it after a minute.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::exit(9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  if (what == "args") {
    std::printf("%d\n", argc - 2);
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (what == "where") {
    std::printf("%s\n", std::filesystem::current_path().string().c_str());
    return 0;
  }
  if (what == "input") {
    size_t count = 0;
    while (std::fgetc(stdin) != EOF) ++count;
    std::printf("%zu\n", count);
    return 0;
  }
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  if (what == "send" && argc == 4) {
    sormel::os::TcpSocket socket;
    std::string why;
    if (!sormel::os::AdoptTcpSocket(argv[2], &socket, &why) ||
        sormel::os::SendAll(socket, reinterpret_cast<const uint8_t*>(argv[3]), std::strlen(argv[3]),
                            5000, &why) != sormel::os::NetResult::kOk) {
      std::printf("send failed: %s\n", why.c_str());
      return 1;
    }
    std::printf("sent\n");
    std::fflush(stdout);
    WaitToBeKilled();
  }
  if (what == "sleep") {
    std::printf("sleeping\n");
    std::fflush(stdout);
    WaitToBeKilled();
  }
  return 2;
}
