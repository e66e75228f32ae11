#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/limiter/limiter.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = orvalin::cli::main(args);
  // The limiter's threads end here, while everything they use still exists
  // (a log rotation in progress completes its archive).
  orvdb::limiter::shutdown();
  return status;
}
