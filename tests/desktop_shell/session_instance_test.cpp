// One application per session bus, on a private dbus-daemon per test: the first start owns the name, a later one
// hands over to it (the owner's handler runs, also for an ask that came before the handler), a released name goes
// to the next start, an owner that leaves during the hand-over is replaced, and a name owned by something that
// does not answer is a failure rather than a hand-over.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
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

  ClaimOptions options() const { return ClaimOptions{address_, std::chrono::milliseconds(10000)}; }

  // A claim made on another thread while this one runs the default main context, where an owner made on this
  // thread answers.
  InstanceClaim claim_beside() {
    auto later = std::async(std::launch::async, [this] { return claim_instance(kName, options()); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (later.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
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

TEST_F(SessionInstanceTest, AnOwnerThatLeavesDuringTheHandOverIsReplaced) {
  // The owner drops off the bus when asked, as one on its way out does.
  GDBusConnection* leaving = foreign_owner();
  ASSERT_NE(leaving, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
      "<arg type='a{sv}' direction='in'/></method></interface></node>",
      nullptr);
  ASSERT_NE(node, nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) {
        g_object_unref(invocation);  // never answered
        g_dbus_connection_close(c, nullptr, nullptr, nullptr);
      },
      nullptr, nullptr, {}};
  const guint id = g_dbus_connection_register_object(leaving, object_path_of(kName).c_str(), node->interfaces[0],
                                                     &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  ASSERT_NE(id, 0u);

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

TEST(SessionInstanceWithoutBus, RunsUnchecked) {
  auto claim = claim_instance(kName, ClaimOptions{"unix:path=/nonexistent/orvek-no-bus", 1000ms});
  EXPECT_EQ(claim.outcome, Outcome::Unchecked);
  EXPECT_FALSE(claim.instance);
  EXPECT_EQ(claim.detail.rfind("no session bus: ", 0), 0u) << claim.detail;
}

}  // namespace
}  // namespace orvek::platform
