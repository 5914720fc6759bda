// app_footprint: the resident memory and CPU time of the whole application, idle and in a meeting of about a
// minute at real-time pace (a two-voice conversation into a private PulseAudio daemon, against the end-to-end
// fake service, under Xvfb, driven through WebDriver by footprint.mjs). Reported as counters: the orvek process's
// mean resident size idle and in the meeting (MB), its CPU time per second of meeting (% of one core), and the
// same for each kind of WebKit helper process apart. Targets for orvek in the meeting: below 3 % of one core and
// below 150 MB resident.
//
// BM_WebKitFloor reports, beside them, what a bare GTK + WebKitGTK program with the same three windows keeps
// resident and spends in its own process (webkit_floor), with still pages and with one endless CSS animation per
// page: the part of the application's figures that comes with WebKitGTK itself (on Debian 12 under Xvfb its EGL
// set-up alone maps Mesa's software renderer and LLVM), and what each repainted frame costs the UI process.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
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

std::string run_footprint() {
  return output_of(std::string("ORVEK_BINARY='") + ORVEK_BINARY + "' ORVEK_E2E_SERVICE='" + ORVEK_E2E_SERVICE +
                   "' '" + ORVEK_NODE + "' '" + ORVEK_FOOTPRINT_SCRIPT + "'");
}

void report(benchmark::State& state, const std::string& prefix, const nlohmann::json& part) {
  state.counters[prefix + "orvek_rss_mb"] = part["orvek"]["rssMb"].get<double>();
  state.counters[prefix + "orvek_peak_rss_mb"] = part["orvek"]["peakRssMb"].get<double>();
  state.counters[prefix + "orvek_cpu_pct"] = part["orvek"]["cpuPct"].get<double>();
  for (const auto& [name, h] : part["helpers"].items()) {
    state.counters[prefix + name + "_rss_mb"] = h["rssMb"].get<double>();
    state.counters[prefix + name + "_cpu_pct"] = h["cpuPct"].get<double>();
  }
}

void BM_AppFootprint(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run_footprint();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const auto figures = nlohmann::json::parse(out, nullptr, false);
    if (figures.is_discarded() || !figures.contains("meeting")) {
      state.SkipWithError("the footprint run failed (see its output above)");
      return;
    }
    report(state, "idle_", figures["idle"]);
    report(state, "meeting_", figures["meeting"]);
    state.counters["meeting_seconds"] = figures["meeting"]["seconds"].get<double>();
    state.counters["meeting_segments"] = figures["meeting"]["segments"].get<double>();
  }
}

#if defined(ORVEK_WEBKIT_FLOOR) && defined(ORVEK_XVFB_RUN)
std::string run_floor(const char* mode) {
  return output_of(std::string("'") + ORVEK_XVFB_RUN + "' -a -s '-screen 0 1280x800x24 -nolisten tcp' '" +
                   ORVEK_WEBKIT_FLOOR + "' " + mode);
}

void BM_WebKitFloor(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* mode : {"still", "animated"}) {
      const auto figures = nlohmann::json::parse(run_floor(mode), nullptr, false);
      if (figures.is_discarded() || !figures.contains("rssMb")) {
        state.SkipWithError("the WebKit floor program failed");
        return;
      }
      state.counters[std::string(mode) + "_rss_mb"] = figures["rssMb"].get<double>();
      state.counters[std::string(mode) + "_cpu_pct"] = figures["cpuPct"].get<double>();
    }
  }
}
BENCHMARK(BM_WebKitFloor)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK(BM_AppFootprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
