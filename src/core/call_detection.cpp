#include "src/core/call_detection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <thread>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/core/payloads.hpp"
#include "src/core/session.hpp"

namespace orvek::app {

namespace {

struct KnownApp {
  std::string_view id;
  std::string_view name;
};

constexpr std::array<KnownApp, 17> kKnownApps = {{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Teams"},
    {"com.microsoft.teams", "Teams"},
    {"com.tdesktop.Telegram", "Telegram"},
    {"ru.keepcoder.Telegram", "Telegram"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.hnc.Discord", "Discord"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"Cisco-Systems.Spark", "Webex"},
    {"com.google.Chrome", "browser"},
    {"com.apple.Safari", "browser"},
    {"org.mozilla.firefox", "browser"},
    {"com.microsoft.edgemac", "browser"},
    {"com.brave.Browser", "browser"},
    {"company.thebrowser.Browser", "browser"},
}};

constexpr std::array<std::string_view, 8> kNativeCallApps = {
    "us.zoom.xos",         "com.hnc.Discord",      "com.apple.FaceTime",    "com.microsoft.teams",
    "Cisco-Systems.Spark", "com.microsoft.teams2", "net.whatsapp.WhatsApp", "com.cisco.webexmeetingsapp",
};

struct Alias {
  std::string_view program;
  std::string_view id;
};

// Linux program names of the call applications and browsers.
constexpr Alias kAliases[] = {
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"ZoomLauncher", "us.zoom.xos"},
    {"ZoomWebviewHost", "us.zoom.xos"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"teams", "com.microsoft.teams"},
    {"telegram-desktop", "com.tdesktop.Telegram"},
    {"Telegram", "com.tdesktop.Telegram"},
    {"Discord", "com.hnc.Discord"},
    {"discord", "com.hnc.Discord"},
    {"DiscordCanary", "com.hnc.Discord"},
    {"whatsapp-for-linux", "net.whatsapp.WhatsApp"},
    {"whatsdesk", "net.whatsapp.WhatsApp"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"CiscoCollabHost", "Cisco-Systems.Spark"},
    {"webex", "Cisco-Systems.Spark"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
};

constexpr std::chrono::seconds kPeriod{3};

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The files of another process are outside input: a read takes at most this much (argv[0] is a path, at most
// PATH_MAX bytes; the fields of `stat` needed come well within it).
constexpr std::size_t kProcFileCap = 4096;

// At most `cap` bytes of a /proc file: one open, one read and one close. Nothing when the open or the read fails,
// as it does when the process ends in between (ESRCH), or for a file that is no file (EISDIR): such a process
// is gone.
std::optional<std::string> read_proc_file(const std::filesystem::path& file, std::size_t cap,
                                          const ProcRunningApps::BetweenOpenAndRead& between) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (between) between(file);
  std::string text(cap, '\0');
  ssize_t n = -1;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A process's `comm` (at most 15 bytes and a newline) without its newline, read for every process at every look.
std::optional<std::string> read_comm(const std::filesystem::path& dir,
                                     const ProcRunningApps::BetweenOpenAndRead& between) {
  auto comm = read_proc_file(dir / "comm", 64, between);
  while (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

bool owned_by(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == uid;
}

// Whether the process is a kernel thread: PF_KTHREAD in the flags of its `stat`, the seventh field after the
// name's closing parenthesis (the name itself may hold spaces and parentheses). Nothing when its `stat` cannot be
// read: the process is gone.
std::optional<bool> is_kernel_thread(const std::filesystem::path& dir,
                                     const ProcRunningApps::BetweenOpenAndRead& between) {
  constexpr unsigned long kKernelThreadFlag = 0x00200000;
  const auto stat = read_proc_file(dir / "stat", kProcFileCap, between);
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 7; ++i) fields >> field;
  if (!fields) return false;
  try {
    return (std::stoul(field) & kKernelThreadFlag) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string_view> known_call_app(std::string_view id) {
  for (const auto& k : kKnownApps) {
    if (k.id == id) return k.name;
  }
  return std::nullopt;
}

bool is_call_app(const std::set<std::string>& baseline, std::string_view id) {
  if (baseline.contains(std::string(id))) return false;
  return std::find(kNativeCallApps.begin(), kNativeCallApps.end(), id) != kNativeCallApps.end();
}

std::optional<Detection> CallDetector::detect(livecore::Clock::time_point now,
                                              const std::optional<std::string>& frontmost,
                                              const std::vector<std::string>& running) {
  std::optional<std::string> first_new;
  if (primed_) {
    for (const auto& id : running) {
      if (is_call_app(baseline_, id)) {
        first_new = id;
        break;
      }
    }
  }
  baseline_ = std::set<std::string>(running.begin(), running.end());
  primed_ = true;

  std::optional<Detection> candidate;
  if (frontmost) {
    if (auto name = known_call_app(*frontmost)) candidate = Detection{std::string(*name), *frontmost};
  }
  if (!candidate && first_new) {
    candidate = Detection{std::string(known_call_app(*first_new).value_or(*first_new)), *first_new};
  }
  if (!candidate) return std::nullopt;

  // An entry stays while its age is under the window.
  std::erase_if(recent_, [&](const auto& r) { return now - r.second >= kWindow; });
  for (const auto& r : recent_) {
    if (r.first == candidate->bundle_id) return std::nullopt;
  }
  recent_.emplace_back(candidate->bundle_id, now);
  return candidate;
}

std::optional<std::string> app_id_for_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const auto& a : kAliases) {
    // `comm` keeps at most 15 bytes of the name.
    if (a.program == name || (name.size() == 15 && a.program.size() > 15 && a.program.substr(0, 15) == name)) {
      return std::string(a.id);
    }
  }
  return std::nullopt;
}

ProcRunningApps::ProcRunningApps(std::filesystem::path proc_root, uid_t uid, BetweenOpenAndRead between)
    : root_(std::move(proc_root)), uid_(uid), between_(std::move(between)) {}

std::vector<std::string> ProcRunningApps::running() {
  std::vector<std::pair<long, std::filesystem::path>> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pids.emplace_back(std::stol(name), it->path());
  }
  std::sort(pids.begin(), pids.end());

  std::map<long, Known> now;
  std::vector<std::string> out;
  for (const auto& [pid, dir] : pids) {
    const auto seen = known_.find(pid);
    // A kernel thread never runs a program: while its id stays, nothing of it is read again.
    if (seen != known_.end() && seen->second.kernel_thread) {
      now.insert_or_assign(pid, seen->second);
      continue;
    }
    // Only this user's processes are known; one whose comm stays runs the same program under the same owner.
    if (seen == known_.end() && !owned_by(dir, uid_)) continue;  // vanished, or another user's
    // A file that cannot be opened or read is that of a process that is gone (it may end at any moment).
    const std::optional<std::string> comm = read_comm(dir, between_);
    if (!comm) continue;
    std::optional<std::string> id;
    bool kernel_thread = false;
    if (seen != known_.end() && seen->second.comm == *comm) {
      id = seen->second.id;
    } else {
      // A known process runs another program now, which may have changed its owner.
      if (seen != known_.end() && !owned_by(dir, uid_)) continue;
      std::vector<std::string> names;
      std::error_code link_error;
      const auto exe = std::filesystem::read_symlink(dir / "exe", link_error);
      if (!link_error) {
        std::string target = exe.string();
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
        names.push_back(base_name(target));
      }
      names.push_back(*comm);
      const auto cmdline = read_proc_file(dir / "cmdline", kProcFileCap, between_);
      if (!cmdline) continue;
      if (!cmdline->empty()) names.push_back(base_name(std::string_view(cmdline->c_str())));
      for (const auto& n : names) {
        if ((id = app_id_for_program(n))) break;
      }
      // A kernel thread has neither an executable nor a command line; the flags of its stat tell it from a
      // process that shows neither.
      if (!id && link_error && cmdline->empty()) {
        const auto flagged = is_kernel_thread(dir, between_);
        if (!flagged) continue;
        kernel_thread = *flagged;
      }
    }
    now.insert_or_assign(pid, Known{*comm, id, kernel_thread});
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  known_ = std::move(now);
  return out;
}

void call_detection_check(const App& app, CallDetector& detector, RunningApps& source) {
  auto state = app->state();
  if (!state) return;
  const auto [mode, languages] = state->settings.with(
      [](const settings::Settings& s) { return std::make_pair(s.call_detection, s.languages); });
  if (mode == settings::CallDetection::Off || (state->engine && state->engine->is_running())) return;
  auto found = detector.detect(app->clock()->now(), source.frontmost(), source.running());
  if (!found) return;
  const std::string_view word = settings::call_detection_word(mode);
  livecore::log::info(kLogTarget, "call detected",
                      {{"app", found->app}, {"bundle_id", found->bundle_id}, {"mode", word}});
  (void)app->emit("call_detected", call_detected_payload(found->app, found->bundle_id));
  if (mode != settings::CallDetection::Auto) return;
  std::optional<std::string> source_lang;
  if (!languages.source.empty()) source_lang = languages.source;
  if (auto r = begin_session(app, *state, languages.target, source_lang, std::nullopt); !r) {
    livecore::log::warn(kLogTarget, "auto start after call detection failed", {{"error", r.error().message}});
  }
}

void start_call_detection(const App& app) {
  try {
    // The thread holds the handle weakly, so it ends with the application rather than keeping it alive.
    std::thread(livecore::guarded("call detection", [weak = std::weak_ptr<AppHandle>(app)] {
      livecore::set_current_thread_name("orvek-call-detect");
      // A check that throws is logged (once for each kind of error), and the next one runs in its time.
      livecore::LoopGuard guard("call detection");
      CallDetector detector;
      ProcRunningApps source;
      for (;;) {
        std::this_thread::sleep_for(kPeriod);
        auto handle = weak.lock();
        if (!handle) return;
        guard.pass([&] { call_detection_check(handle, detector, source); });
      }
    })).detach();
  } catch (const std::system_error& e) {
    livecore::log::warn(kLogTarget, "call detection thread not started", {{"error", e.what()}});
  }
}

}  // namespace orvek::app
