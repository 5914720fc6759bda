// The libsecret credential store against a real gnome-keyring on a private D-Bus session bus.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "src/api/client.hpp"
#include "src/platform/credential_store.hpp"
#include "src/platform/process_spawn.hpp"
#include "support/temp_dir.hpp"

namespace orvek::api {
namespace {

using namespace std::chrono_literals;

// Starts a program with the given standard input (written, then closed); returns its pid or -1.
pid_t start(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program. If it inherited the
  // write end, it would never see end of input on its standard input; the copy made by dup2 does
  // not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // execv wants a null-terminated array of mutable pointers. They point into the strings of
    // argv, which stay alive until the exec. There is no PATH search, so the first argument must
    // be a full path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // A pid says only that the fork worked: if the exec fails, the child exits with 127 and the
  // caller still gets its pid.
  return pid;
}

void stop(pid_t pid) {
  // The guard matters because kill gives special meaning to these values: -1 would signal every
  // process the user may signal, and 0 the whole process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting reaps the child and makes sure it has ended before the next step of the teardown.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// libsecret keeps one connection to the session bus per process, so each case needs its own process (as ctest
// runs them). A session bus of our own (no service activation, so nothing but our keyring answers) and a gnome-keyring
// unlocked with a password given on its standard input.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dbus = platform::find_program("dbus-daemon");
    const auto keyring = platform::find_program("gnome-keyring-daemon");
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does.
    if (!dbus || !keyring) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";

    const auto home = dir / "home";
    const auto run = dir / "run";
    std::filesystem::create_directories(home / ".local/share");
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const auto bus = run / "bus";
    const auto config = dir / "session.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bus daemon is told to read it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << bus.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";

    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

    // The environment must be set by now: both daemons inherit it, and the store has to find the
    // private bus address on its first call.
    bus_pid_ = start({dbus->string(), "--config-file=" + config.string(), "--nofork", "--nopidfile"}, "");
    // One deadline covers both waits, so a slow bus leaves less of the 15 seconds for the keyring.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!std::filesystem::exists(bus) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(bus)) GTEST_SKIP() << "the session bus did not start";

    keyring_pid_ = start({keyring->string(), "--foreground", "--unlock", "--components=secrets"}, "pw\n");
    // Ready when a first write goes through.
    while (std::chrono::steady_clock::now() < deadline) {
      // Returning here is the success path. The probe entry stays in the keyring under a service
      // name that no test reads.
      if (store.set("orvek.test", "probe", "x")) return;
      std::this_thread::sleep_for(50ms);
    }
    GTEST_SKIP() << "gnome-keyring did not come up on the private bus";
  }

  void TearDown() override {
    // The keyring is a client of the bus, so it goes first. After an early skip the pids are still
    // -1 and stop ignores them.
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  orvek::testing::TempDir dir{"orvek-keyring"};
  platform::SecretServiceCredentialStore store;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

TEST_F(Keyring, StoresReadsReplacesAndDeletesEntries) {
  EXPECT_TRUE(store.get("app.orvek.desktop", "tokens").error().has_kind(platform::kNoCredentialEntry));
  ASSERT_TRUE(store.set("app.orvek.desktop", "tokens", "one").has_value());
  // This service name extends the other one, so the later checks show that lookups and removal
  // match the whole name and not a prefix.
  ASSERT_TRUE(store.set("app.orvek.desktop.byok", "openai", "key").has_value());
  EXPECT_EQ(store.get("app.orvek.desktop", "tokens").value(), "one");
  // A second set under the same service and account replaces the value. The last three bytes are
  // the euro sign in UTF-8, so text beyond ASCII must come back unchanged.
  ASSERT_TRUE(store.set("app.orvek.desktop", "tokens", "two \xE2\x82\xAC").has_value());
  EXPECT_EQ(store.get("app.orvek.desktop", "tokens").value(), "two \xE2\x82\xAC");
  EXPECT_EQ(store.get("app.orvek.desktop.byok", "openai").value(), "key");
  ASSERT_TRUE(store.remove("app.orvek.desktop", "tokens").has_value());
  EXPECT_TRUE(store.get("app.orvek.desktop", "tokens").error().has_kind(platform::kNoCredentialEntry));
  // Removing an absent entry is reported with the same kind as reading one, not passed over as
  // success.
  EXPECT_TRUE(store.remove("app.orvek.desktop", "tokens").error().has_kind(platform::kNoCredentialEntry));
  EXPECT_EQ(store.get("app.orvek.desktop.byok", "openai").value(), "key");
}

TEST_F(Keyring, ServiceClientTokensSurviveARestart) {
  auto shared = std::make_shared<platform::SecretServiceCredentialStore>();
  {
    // The inner scope destroys this client before the next one is built, so the tokens can reach
    // the second client only through the store.
    ApiClient client("http://127.0.0.1:9", shared);
    EXPECT_FALSE(client.api_is_signed_in());
    client.api_store_tokens(Tokens{"acc", "ref"});
  }
  EXPECT_EQ(shared->get(kTokensService, kTokensAccount).value(), R"({"access":"acc","refresh":"ref"})");
  ApiClient restarted("http://127.0.0.1:9", shared);
  EXPECT_EQ(restarted.api_access_token(), "acc");
  restarted.api_sign_out();
  // A fresh client is used because it has no tokens in memory: signing out must have cleared the
  // stored entry as well.
  EXPECT_FALSE(ApiClient("http://127.0.0.1:9", shared).api_is_signed_in());
}

}  // namespace
}  // namespace orvek::api
