// vemo-play: the PC that a show runs on.
#include <cstdio>

#include "platform/host/options.h"
#include "platform/host/run.h"
#include "vemo_version.h"

int main(int argc, char** argv) {
  vemo::platform::HostOptions options;
  std::string error;
  // Help and version requests end with status 0 before anything is run; a parse error takes its
  // exit status from usage_error. Only Run leaves the switch, so run_host sees options only from a
  // successful parse.
  switch (vemo::platform::parse_host_options(argc, argv, &options, &error)) {
    case vemo::platform::ParseResult::Help:
      std::fputs(vemo::platform::kHostUsage, stdout);
      return 0;
    case vemo::platform::ParseResult::Version:
      std::puts(version_line("vemo-play").c_str());
      return 0;
    case vemo::platform::ParseResult::Error:
      return usage_error("vemo-play", error);
    case vemo::platform::ParseResult::Run:
      break;
  }
  return vemo::platform::run_host(options);
}
