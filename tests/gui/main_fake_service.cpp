// gui_fake_service: the fake Orvek service for the main window's WebDriver test. Prints its base address (the
// value for ORVEK_API) as the first line of standard output, then reads commands, one a line, and answers each
// with "ok":
//   refuse <status>   the session socket refuses its upgrades with that HTTP status from now on
//   accept            the session socket upgrades again
//   ends              answers with the number of meeting ends (POST /meetings/{id}/end) received so far
// A session connection gets the ready message at once and then one line of the other side every second. The
// program ends when its standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "livecore/protocol.hpp"
#include "support/fake_orvek_service.hpp"
#include "support/session_talker.hpp"

using orvek::testing::FakeOrvekService;
namespace proto = livecore::proto;

int main() {
  FakeOrvekService service;
  service.answer_signed_in_account();

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  orvek::testing::SessionTalker talker(service, std::chrono::seconds(1), [&](int connection, int step) {
    std::string id = "u";
    id += std::to_string(connection);
    id += '-';
    id += std::to_string(step + 1);
    service.ws().send(proto::Transcript{id, 0, "Shall we start with the timeline?", "en", true, 0, 0, "Speaker 1"});
    service.ws().send(proto::Translation{id, "Начнём со сроков?", true});
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("refuse ", 0) == 0) {
      service.ws().refuse_upgrades(static_cast<unsigned>(std::stoul(line.substr(7))));
    } else if (line == "accept") {
      service.ws().refuse_upgrades(0);
    } else if (line == "ends") {
      std::size_t ends = 0;
      for (const auto& r : service.rest().requests()) {
        if (r.method == "POST" && r.raw_path.starts_with("/meetings/") && r.raw_path.ends_with("/end")) ++ends;
      }
      std::printf("%zu\n", ends);
      std::fflush(stdout);
      continue;
    } else {
      std::printf("unknown command\n");
      std::fflush(stdout);
      continue;
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
