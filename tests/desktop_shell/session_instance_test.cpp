// One application per session bus, on a private dbus-daemon per test: the first start owns the name, a later one
// hands over to it (the owner's handler runs, also for an ask that came before the handler), a released name goes
// to the next start, an owner that leaves during the hand-over is replaced, and a name owned by something that
// does not answer is a failure rather than a hand-over. An owner that is ending, its main loop busy, tells a later
// start so, which waits for it to leave and then owns the name. What an owner answers is believed no further than
// the longest a real one takes to end, and its text is printed quoted.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "src/platform/process_spawn.hpp"
#include "src/platform/session_instance.hpp"
#include "support/temp_dir.hpp"

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = InstanceClaim::Outcome;

constexpr std::string_view kName = "app.orvek.desktop";

class SessionInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dbus = find_program("dbus-daemon");
    if (!dbus) GTEST_SKIP() << "dbus-daemon is not installed";
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    bus_pid_ = ::fork();
    if (bus_pid_ == 0) {
      const std::string listen = "--address=" + address_;
      ::execl(dbus->c_str(), dbus->c_str(), "--session", "--nofork", "--nopidfile", listen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the session bus did not start";
  }

  void TearDown() override {
    if (bus_pid_ <= 0) return;
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }

  ClaimOptions options() const {
    ClaimOptions o;
    o.bus_address = address_;
    o.answer_wait = 10000ms;
    return o;
  }

  // A claim made on another thread while this one runs the default main context, where an owner made on this
  // thread answers. One still waiting after 20 s on a manual clock is let go by moving that clock to its end.
  InstanceClaim claim_beside() { return claim_beside(options()); }
  InstanceClaim claim_beside(const ClaimOptions& o) {
    auto later = std::async(std::launch::async, [o] { return claim_instance(kName, o); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (later.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    if (auto manual = std::dynamic_pointer_cast<livecore::ManualClock>(o.clock)) {
      manual->set(livecore::Clock::time_point::max());
    }
    return later.get();
  }

  // A plain connection to the bus that owns `kName` itself.
  GDBusConnection* foreign_owner() {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", std::string(kName).c_str(), 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    EXPECT_EQ(answer, 1u);
    return c;
  }

  // What `answer_activate_with` answers.
  struct Answer {
    std::string error_name;
    std::string message;
  };

  // Serves Activate on `owner` with `vtable`'s method handler, given `data`, as any process of the user that owns
  // the name may. It answers on this thread's default main context.
  static void serve_activate(GDBusConnection* owner, const GDBusInterfaceVTable* vtable, gpointer data) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
        "<arg type='a{sv}' direction='in'/></method></interface></node>",
        nullptr);
    ASSERT_NE(node, nullptr);
    const guint id = g_dbus_connection_register_object(owner, object_path_of(kName).c_str(), node->interfaces[0],
                                                       vtable, data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    ASSERT_NE(id, 0u);
  }

  // Makes `owner` answer Activate with the D-Bus error `answer` holds at the time of the ask.
  static void answer_activate_with(GDBusConnection* owner, const Answer* answer) {
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
          const auto* a = static_cast<const Answer*>(data);
          g_dbus_method_invocation_return_dbus_error(invocation, a->error_name.c_str(), a->message.c_str());
        },
        nullptr, nullptr, {}};
    serve_activate(owner, &vtable, const_cast<Answer*>(answer));
  }

  orvek::testing::TempDir dir{"orvek-instance"};
  std::string address_;
  pid_t bus_pid_ = -1;
};

TEST_F(SessionInstanceTest, ALaterStartHandsOverAndTheOwnerIsAsked) {
  EXPECT_EQ(object_path_of(kName), "/app/orvek/desktop");
  auto first = claim_instance(kName, options());
  ASSERT_EQ(first.outcome, Outcome::Owner) << first.detail;
  ASSERT_TRUE(first.instance);

  // Asked before the owner has a handler: the ask waits for it.
  auto second = claim_beside();
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.detail;
  EXPECT_FALSE(second.instance);
  int asked = 0;
  first.instance->set_activate_handler([&] { ++asked; });
  EXPECT_EQ(asked, 1);

  auto third = claim_beside();
  EXPECT_EQ(third.outcome, Outcome::HandedOver) << third.detail;
  EXPECT_EQ(asked, 2);
}

TEST_F(SessionInstanceTest, AReleasedNameGoesToTheNextStart) {
  auto first = claim_instance(kName, options());
  ASSERT_EQ(first.outcome, Outcome::Owner) << first.detail;
  int asked = 0;
  first.instance->set_activate_handler([&] { ++asked; });
  first.instance->release();
  first.instance->release();

  auto next = claim_instance(kName, options());
  EXPECT_EQ(next.outcome, Outcome::Owner) << next.detail;
  EXPECT_EQ(asked, 0);
}

// A name let go at once after it was claimed, again and again: each release ends, whether or not the instance's
// answering thread had got going by then.
TEST_F(SessionInstanceTest, ANameLetGoRightAfterItsClaimIsReleasedEveryTime) {
  // On a thread left behind should a release hang, so that the test ends and says so.
  std::packaged_task<int()> task([o = options()] {
    for (int i = 0; i < 200; ++i) {
      auto claim = claim_instance(kName, o);
      if (claim.outcome != Outcome::Owner) return i;
      claim.instance->release();
    }
    return 200;
  });
  auto rounds = task.get_future();
  std::thread(std::move(task)).detach();
  ASSERT_EQ(rounds.wait_for(60s), std::future_status::ready) << "a release did not end";
  EXPECT_EQ(rounds.get(), 200);
}

TEST_F(SessionInstanceTest, AnOwnerThatLeavesDuringTheHandOverIsReplaced) {
  // The owner drops off the bus when asked, as one on its way out does.
  GDBusConnection* leaving = foreign_owner();
  ASSERT_NE(leaving, nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) {
        g_object_unref(invocation);  // never answered
        g_dbus_connection_close(c, nullptr, nullptr, nullptr);
      },
      nullptr, nullptr, {}};
  ASSERT_NO_FATAL_FAILURE(serve_activate(leaving, &vtable, nullptr));

  auto claim = claim_beside();
  EXPECT_EQ(claim.outcome, Outcome::Owner) << claim.detail;
  g_object_unref(leaving);
}

TEST_F(SessionInstanceTest, ANameHeldByOneThatDoesNotAnswerIsAFailure) {
  GDBusConnection* mute = foreign_owner();
  ASSERT_NE(mute, nullptr);
  auto claim = claim_instance(kName, options());
  EXPECT_EQ(claim.outcome, Outcome::Failed);
  EXPECT_NE(claim.detail.find("app.orvek.desktop is running but did not answer"), std::string::npos) << claim.detail;
  g_object_unref(mute);
}

// The owner's main context is not run here but where said, as while an ending application waits for its meeting
// ends: the owner answers on its own thread that it is ending, the later start waits until the owner has let the
// name go and then owns it, and the ending owner is never shown.
TEST_F(SessionInstanceTest, AnEndingOwnerIsWaitedForAndItsNameTakenOnceItHasLeft) {
  for (const bool ends_while_the_ask_waits : {false, true}) {
    SCOPED_TRACE(ends_while_the_ask_waits ? "the end begins while the ask waits for the main context"
                                          : "asked once the end has begun");
    auto first = claim_instance(kName, options());
    ASSERT_EQ(first.outcome, Outcome::Owner) << first.detail;
    int asked = 0;
    first.instance->set_activate_handler([&] { ++asked; });
    std::atomic<bool> ending{!ends_while_the_ask_waits};
    first.instance->set_ending_probe([&]() -> std::optional<std::chrono::milliseconds> {
      if (!ending) return std::nullopt;
      return 4000ms;
    });

    std::promise<std::chrono::milliseconds> told;
    auto bound = told.get_future();
    auto o = options();
    o.ending_margin = 30000ms;
    o.on_ending_wait = [&told](std::chrono::milliseconds b) { told.set_value(b); };
    auto later = std::async(std::launch::async, [o] { return claim_instance(kName, o); });
    if (ends_while_the_ask_waits) {
      // The ask waits for the main context (the owner was running when it came); the end begins before the main
      // context gets to it.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(g_main_context_pending(nullptr));
      ending = true;
      while (bound.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(bound.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(bound.get(), 4000ms + 30000ms);
    EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout) << "the later start waits while the owner is there";

    first.instance->release();
    ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
    auto next = later.get();
    EXPECT_EQ(next.outcome, Outcome::Owner) << next.detail;
    EXPECT_GE(next.waited, 300ms);
    EXPECT_EQ(asked, 0);
  }
}

TEST_F(SessionInstanceTest, AStartGivesUpOnAnEndingOwnerThatOutlivesWhatItSaid) {
  auto first = claim_instance(kName, options());
  ASSERT_EQ(first.outcome, Outcome::Owner) << first.detail;
  first.instance->set_ending_probe([]() -> std::optional<std::chrono::milliseconds> { return 200ms; });
  auto o = options();
  o.ending_margin = 0ms;
  std::optional<std::chrono::milliseconds> told;
  o.on_ending_wait = [&](std::chrono::milliseconds b) { told = b; };
  auto claim = claim_instance(kName, o);
  EXPECT_EQ(told, 200ms);
  EXPECT_EQ(claim.outcome, Outcome::Failed);
  EXPECT_NE(claim.detail.find("app.orvek.desktop is ending but still running after"), std::string::npos)
      << claim.detail;
}

// An owner's answer is believed up to the longest a real Orvek takes to end (its drain, 10 s, and its meeting-end
// wait, 12 s), the margin added after: a larger, negative or unreadable time is taken as that. The start says that
// bound, waits no longer, and what it prints of another process's text is quoted: cut, its control characters
// written out. The owner never leaves; the start's clock is moved on by the bound it says, so it gives up at once.
TEST_F(SessionInstanceTest, AnOwnersAnswerIsBoundedAndQuoted) {
  GDBusConnection* owner = foreign_owner();
  ASSERT_NE(owner, nullptr);
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(answer_activate_with(owner, &answer));

  const std::string ending = std::string(kName) + ".Error.Ending";
  const std::string other = "org.example.Error.Odd";
  const std::string still_running = "app.orvek.desktop is ending but still running after ";
  const std::string did_not_answer = "app.orvek.desktop is running but did not answer: GDBus.Error:" + other + ": ";
  const std::string ten_mb(10u << 20, 'x');
  struct Case {
    const char* what;
    std::string error_name;
    std::string message;
    std::optional<std::chrono::milliseconds> bound;  // said and waited for; none when the start does not wait
    std::string detail;
  };
  const Case cases[] = {
      {"a time within the bound", ending, "ending within 4000 ms", 5000ms, still_running + "5 s"},
      {"the bound", ending, "ending within 22000 ms", 23000ms, still_running + "23 s"},
      {"just past the bound", ending, "ending within 22001 ms", 23000ms, still_running + "23 s"},
      {"an hour", ending, "ending within 3600000 ms", 23000ms, still_running + "23 s"},
      {"huge", ending, "ending within 9999999999999 ms", 23000ms, still_running + "23 s"},
      {"the largest 64-bit value", ending, "ending within 9223372036854775807 ms", 23000ms, still_running + "23 s"},
      {"past 64 bits", ending, "ending within 18446744073709551616 ms", 23000ms, still_running + "23 s"},
      {"negative", ending, "ending within -5 ms", 23000ms, still_running + "23 s"},
      {"signed", ending, "ending within +5 ms", 23000ms, still_running + "23 s"},
      {"empty", ending, "", 23000ms, still_running + "23 s"},
      {"not a number", ending, "ending within soon ms", 23000ms, still_running + "23 s"},
      {"more after the time", ending, "ending within 4000 ms or so", 23000ms, still_running + "23 s"},
      {"10 MB", ending, "ending within " + std::string(10u << 20, '9') + " ms", 23000ms, still_running + "23 s"},
      {"escape sequences and a newline", ending, "\x1b[2J\x1b]0;owned\x07" "ending within 5000 ms\n", 23000ms,
       still_running + "23 s"},
      // Any other error is printed as the owner's answer, quoted on one line.
      {"escape sequences and a newline in another error", other,
       "\x1b[31mred\x1b[0m\nOrvek is already running\xe2\x80\xae\xc2\x9b", std::nullopt,
       did_not_answer + "\\u{001B}[31mred\\u{001B}[0m\\u{000A}Orvek is already running\\u{202E}\\u{009B}"},
      {"10 MB in another error", other, ten_mb, std::nullopt,
       did_not_answer + std::string(200 - ("GDBus.Error:" + other + ": ").size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer = {c.error_name, c.message};
    auto clock = std::make_shared<livecore::ManualClock>();
    auto o = options();
    o.ending_margin = 1000ms;
    o.clock = clock;
    std::optional<std::chrono::milliseconds> said;
    o.on_ending_wait = [&said, clock](std::chrono::milliseconds bound) {
      said = bound;
      clock->advance(bound);
    };
    auto claim = claim_beside(o);
    EXPECT_EQ(claim.outcome, Outcome::Failed);
    EXPECT_EQ(said, c.bound);
    EXPECT_EQ(claim.waited, c.bound.value_or(0ms));
    EXPECT_EQ(claim.detail, c.detail);
  }
  g_object_unref(owner);
}

TEST(SessionInstanceWithoutBus, RunsUnchecked) {
  ClaimOptions o;
  o.bus_address = "unix:path=/nonexistent/orvek-no-bus";
  auto claim = claim_instance(kName, o);
  EXPECT_EQ(claim.outcome, Outcome::Unchecked);
  EXPECT_FALSE(claim.instance);
  EXPECT_EQ(claim.detail.rfind("no session bus: ", 0), 0u) << claim.detail;
}

}  // namespace
}  // namespace orvek::platform
