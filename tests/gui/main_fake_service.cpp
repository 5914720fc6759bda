// gui_fake_service: the fake Orvek service for the main window's WebDriver test. Prints its base address (the
// value for ORVEK_API) as the first line of standard output, then reads commands, one a line, and answers each
// with "ok":
//   refuse <status>   the session socket refuses its upgrades with that HTTP status from now on
//   accept            the session socket upgrades again
//   meeting_ends      answers with the number of meeting ends (POST /meetings/{id}/end) received so far
//   hold_end <id> <ms>  the end of meeting <id> is answered only after <ms> milliseconds (or when the service
//                     ends); give it once the meeting has been opened
// A session connection gets the ready message at once and then one line of the other side every second. The
// program ends when its standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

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
    } else if (line.rfind("hold_end ", 0) == 0) {
      std::istringstream words(line.substr(9));
      std::string id;
      long long ms = 0;
      if (!(words >> id >> ms)) {
        std::printf("bad hold_end\n");
        std::fflush(stdout);
        continue;
      }
      auto held = orvek::testing::Reply::json(200, {{"summary", "Summary of " + id}, {"minutes_billed", 1}});
      held.delay = std::chrono::milliseconds(ms);
      service.rest().on("POST", "/meetings/" + id + "/end", held);
    } else if (line == "accept") {
      service.ws().refuse_upgrades(0);
    } else if (line == "meeting_ends") {
      int ends = 0;
      for (const auto& r : service.rest().requests()) {
        const std::string_view p = r.path;
        if (r.method == "POST" && p.starts_with("/meetings/") && p.ends_with("/end")) ++ends;
      }
      std::printf("%d\n", ends);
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
