// orvek_fake_service: the fake Orvek service on loopback for trying the application by hand (`scripts/run
// --fake-service`). Prints its base address (the value for ORVEK_API) as the first line of standard output, then
// serves until it gets SIGINT or SIGTERM.
//
// Sign-in by e-mail accepts any code; a started meeting receives, every few seconds, a line of the other side
// with its translation, then a suggestion, so the live screens and the overlays show a whole conversation.
#include <chrono>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "livecore/protocol.hpp"
#include "support/fake_orvek_service.hpp"
#include "support/session_talker.hpp"

using orvek::testing::FakeOrvekService;
namespace proto = livecore::proto;

namespace {

struct Line {
  const char* text;
  const char* translation;
  const char* suggestion_target;
  const char* suggestion_native;
};

constexpr Line kScript[] = {
    {"Thanks for joining, shall we start with the timeline?", "Спасибо, что присоединились, начнём со сроков?",
     "Yes, the first milestone is ready next Friday.", "Да, первый этап будет готов в следующую пятницу."},
    {"What does the budget look like for the second phase?", "Как выглядит бюджет второго этапа?",
     "We kept it at the level agreed in March.", "Мы оставили его на уровне, согласованном в марте."},
    {"Great. Can you send the summary after the call?", "Отлично. Пришлёте итоги после звонка?",
     "Of course, I will send it today.", "Конечно, отправлю сегодня."},
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeOrvekService service;
  service.answer_signed_in_account();

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  // The conversation: each new session connection gets the script from the start, a line every three seconds.
  orvek::testing::SessionTalker talker(service, std::chrono::seconds(3), [&](int, int step) {
    const Line& line = kScript[step % std::size(kScript)];
    const std::string id = "u" + std::to_string(step + 1);
    service.ws().send(proto::Transcript{id, 0, line.text, "en", true, 0, 0, "Speaker 1"});
    service.ws().send(proto::Translation{id, line.translation, true});
    service.ws().send(proto::Suggestion{"s" + std::to_string(step + 1), id, line.suggestion_target,
                                        line.suggestion_native, true});
  });

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
