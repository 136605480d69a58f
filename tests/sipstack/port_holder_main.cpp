// A test process of its own that takes ports from freePort: `port_holder <count> <times>` writes
// the first port of each of <times> calls of freePort(<count>), one a line, and holds them until
// its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_ports.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[1]);
  const int times = std::atoi(argv[2]);
  for (int i = 0; i < times; ++i) std::printf("%u\n", sipstacktest::freePort(count));
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
