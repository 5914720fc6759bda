// app_footprint: the memory and CPU time of the whole application, idle and in a meeting of about a minute at
// real-time pace (a two-voice conversation into a private PulseAudio daemon, against the end-to-end fake
// service, under Xvfb, driven through WebDriver by footprint.mjs). Idle is the signed-in home screen: main
// window shown, overlays hidden, measured for 15 s in a settled window that starts `idle_settled_after_s` seconds
// after the home screen appeared (once the start-up work is done: the first update check, the web process's
// memory scan and garbage collection some 30 s after its pages loaded).
//
// Every process is reported apart, the application ("orvek") and each WebKit process under it ("web", "web2",
// …, "network"), and all of them together, as counters named <phase>_<process>_<figure> and
// total_<figure>_<phase>:
//   pss_mb      proportional set size (shared pages split between the processes that map them), mean, MB
//   private_mb  pages no other process maps, mean, MB
//   rss_mb      resident size (shared pages counted in full in every process), mean, MB
//   cpu_pct     CPU time per second of wall time, % of one core
// PSS and private memory come out lower while other WebKit processes run on the machine (they share WebKit's
// libraries): <phase>_other_webkit_processes counts them; compare with the floor of the same run.
// Targets on a machine without a GPU: in the meeting total_pss_mb_meeting < 250 and total_cpu_pct_meeting < 20,
// idle total_pss_mb_idle < 160 and total_cpu_pct_idle < 1; `targets_met` is 1 when all four hold.
//
// BM_WebKitFloor reports beside them, measured the same way, what a bare GTK + WebKitGTK program with the same
// three windows costs when WebKit is set up as the application sets it up (webkit_floor): with still pages and
// with one endless CSS animation per page, each first with the main window alone (phases "still_main",
// "animated_main") and then with all three windows shown ("still", "animated"). That part of the application's
// figures comes with WebKitGTK itself. BM_AppFootprint sets the application beside the still floor of the same
// run: pss_ratio_idle is its total PSS idle over the floor's with the main window alone, pss_ratio_meeting its
// total PSS in the meeting over the floor's with all three windows; targets below 1.10 and 1.25.
//
// A measure of the application or of the floor without its web process (one that crashed, or never started) is
// refused: the run fails, and the program exits non-zero.
#include <benchmark/benchmark.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

// What a shell command (built here from the build's own paths) writes to standard output; empty when it fails.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  if (pclose(pipe) != 0) return {};
  return out;
}

// The counter name of a process: `root` for the measured program, short names for WebKit's processes, a number
// after the first of a kind.
std::string process_name(const nlohmann::json& p, const std::string& root, std::map<std::string, int>& seen) {
  std::string name = p["name"].get<std::string>();
  if (p["pid"] == p["rootPid"]) {
    name = root;
  } else if (name.starts_with("WebKitWebProc")) {
    name = "web";
  } else if (name.starts_with("WebKitNetwork")) {
    name = "network";
  } else {
    for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  }
  const int n = ++seen[name];
  return n == 1 ? name : name + std::to_string(n);
}

// The counters of one measure (processes.mjs) under `phase`.
void report(benchmark::State& state, const std::string& phase, const std::string& root, nlohmann::json measure) {
  static const std::array<std::pair<const char*, const char*>, 4> figures = {
      {{"pssMb", "pss_mb"}, {"privateMb", "private_mb"}, {"rssMb", "rss_mb"}, {"cpuPct", "cpu_pct"}}};
  std::map<std::string, int> seen;
  const auto root_pid = measure["processes"].at(0)["pid"];
  for (auto& p : measure["processes"]) {
    p["rootPid"] = root_pid;
    const std::string name = process_name(p, root, seen);
    for (const auto& [key, counter] : figures) state.counters[phase + "_" + name + "_" + counter] = p[key].get<double>();
  }
  for (const auto& [key, counter] : figures) {
    state.counters[std::string("total_") + counter + "_" + phase] = measure["total"][key].get<double>();
  }
  state.counters[phase + "_processes"] = measure["total"]["count"].get<double>();
  // Other WebKit processes on the machine share WebKit's libraries and lower the PSS and private figures.
  state.counters[phase + "_other_webkit_processes"] = measure["otherWebKitProcesses"].get<double>();
}

// Set when a run was refused: the program then exits non-zero.
bool g_failed = false;

void fail(benchmark::State& state, const char* why) {
  g_failed = true;
  std::fprintf(stderr, "app_footprint: %s\n", why);
  state.SkipWithError(why);
}

#if defined(ORVEK_WEBKIT_FLOOR) && defined(ORVEK_FLOOR_SCRIPT) && defined(ORVEK_XVFB_RUN)
// The floor's measures in one mode ("still" or "animated"): {main, all}, or discarded when the run failed. Each
// mode runs once per program run, for whichever benchmark asks first.
const nlohmann::json& floor_figures(const std::string& mode) {
  static std::map<std::string, nlohmann::json> figures;
  auto it = figures.find(mode);
  if (it == figures.end()) {
    auto measured = nlohmann::json::parse(output_of(std::string("'") + ORVEK_NODE + "' '" + ORVEK_FLOOR_SCRIPT + "' '" +
                                                    ORVEK_WEBKIT_FLOOR + "' " + mode + " '" + ORVEK_XVFB_RUN + "'"),
                                          nullptr, false);
    if (!measured.is_discarded() && !(measured.contains("main") && measured.contains("all"))) {
      measured = nlohmann::json(nlohmann::json::value_t::discarded);
    }
    it = figures.emplace(mode, std::move(measured)).first;
  }
  return it->second;
}
#endif

void BM_AppFootprint(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out =
        output_of(std::string("ORVEK_BINARY='") + ORVEK_BINARY + "' ORVEK_E2E_SERVICE='" + ORVEK_E2E_SERVICE + "' '" +
                  ORVEK_NODE + "' '" + ORVEK_FOOTPRINT_SCRIPT + "'");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const auto figures = nlohmann::json::parse(out, nullptr, false);
    if (figures.is_discarded() || !figures.contains("meeting")) {
      fail(state, "the footprint run failed (see its output above)");
      return;
    }
    report(state, "idle", "orvek", figures["idle"]);
    state.counters["idle_settled_after_s"] = figures["idle"]["settledAfterSeconds"].get<double>();
    report(state, "meeting", "orvek", figures["meeting"]);
    state.counters["meeting_seconds"] = figures["meeting"]["seconds"].get<double>();
    state.counters["meeting_segments"] = figures["meeting"]["segments"].get<double>();
    const auto total = [&](const char* key, const char* phase) { return figures[phase]["total"][key].get<double>(); };
    const bool met = total("pssMb", "meeting") < 250 && total("cpuPct", "meeting") < 20 &&
                     total("pssMb", "idle") < 160 && total("cpuPct", "idle") < 1;
    state.counters["targets_met"] = met ? 1 : 0;
#if defined(ORVEK_WEBKIT_FLOOR) && defined(ORVEK_FLOOR_SCRIPT) && defined(ORVEK_XVFB_RUN)
    const auto& floor = floor_figures("still");
    if (floor.is_discarded()) {
      fail(state, "the WebKit floor run failed (see its output above)");
      return;
    }
    state.counters["pss_ratio_idle"] = total("pssMb", "idle") / floor["main"]["total"]["pssMb"].get<double>();
    state.counters["pss_ratio_meeting"] = total("pssMb", "meeting") / floor["all"]["total"]["pssMb"].get<double>();
#endif
  }
}

#if defined(ORVEK_WEBKIT_FLOOR) && defined(ORVEK_FLOOR_SCRIPT) && defined(ORVEK_XVFB_RUN)
void BM_WebKitFloor(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string mode : {"still", "animated"}) {
      const auto& figures = floor_figures(mode);
      if (figures.is_discarded()) {
        fail(state, "the WebKit floor run failed (see its output above)");
        return;
      }
      report(state, mode + "_main", "floor", figures["main"]);
      report(state, mode, "floor", figures["all"]);
    }
  }
}
BENCHMARK(BM_WebKitFloor)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK(BM_AppFootprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
