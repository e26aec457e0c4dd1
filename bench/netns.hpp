// Runs the bench again inside a private network namespace with only loopback (tests/netns-run),
// so that the ports it listens on are its own. `marker` names the environment variable that
// tells the second run it is already inside.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// False when this run is already inside the namespace. Otherwise it replaces the process and
// returns only when that failed, true, having printed why.
inline bool reexecInPrivateNetwork(const char* marker, int argc, char** argv) {
  if (std::getenv(marker)) return false;
  ::setenv(marker, "1", 1);
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = argv[0];
  std::vector<char*> args = {const_cast<char*>(NETNS_RUN), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(NETNS_RUN, args.data());
  std::printf("bench failed: cannot run %s: %s\n", NETNS_RUN, std::strerror(errno));
  return true;
}

}  // namespace bench
