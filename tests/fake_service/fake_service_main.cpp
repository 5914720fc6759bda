// orvek_fake_service: the fake Orvek service on loopback for trying the application by hand (`scripts/run
// --fake-service`). Prints its base address (the value for ORVEK_API) as the first line of standard output, then
// serves until it gets SIGINT or SIGTERM.
//
// Sign-in by e-mail accepts any code, and the account is the e-mail that signed in; problem reports are taken. A
// started meeting receives, every few seconds, a line of the other side with its translation and a suggestion,
// and what the microphone hears comes back as the user's lines, so the live screens and the overlays show a whole
// conversation. Meeting ids carry the time the fake started, so that a later run does not hand out the ids of
// meetings an earlier one left in the history.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_conversation.hpp"
#include "support/fake_orvek_service.hpp"

using orvek::testing::FakeConversation;
using orvek::testing::FakeOrvekService;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeOrvekService::Options options;
  const auto started =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  options.meeting_prefix = "m" + std::to_string(started.count()) + "-";
  FakeOrvekService service(options);
  service.answer_signed_in_account();

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  const std::vector<FakeConversation::Line> other_side = {
      {"Thanks for joining, shall we start with the timeline?", "Спасибо, что присоединились, начнём со сроков?",
       "Yes, the first milestone is ready next Friday.", "Да, первый этап будет готов в следующую пятницу."},
      {"What does the budget look like for the second phase?", "Как выглядит бюджет второго этапа?",
       "We kept it at the level agreed in March.", "Мы оставили его на уровне, согласованном в марте."},
      {"Great. Can you send the summary after the call?", "Отлично. Пришлёте итоги после звонка?",
       "Of course, I will send it today.", "Конечно, отправлю сегодня."},
  };
  const std::vector<FakeConversation::Line> you = {
      {"Yes, the first milestone is ready next Friday.", "Да, первый этап будет готов в следующую пятницу.", "", ""},
      {"We kept it at the level agreed in March.", "Мы оставили его на уровне, согласованном в марте.", "", ""},
      {"Of course, I will send it today.", "Конечно, отправлю сегодня.", "", ""},
  };
  FakeConversation conversation(service, other_side, you, std::chrono::seconds(3));

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
