// app_footprint: the resident memory and CPU time of the whole application, idle and in a meeting of about a
// minute at real-time pace (a two-voice conversation into a private PulseAudio daemon, against the end-to-end
// fake service, under Xvfb, driven through WebDriver by footprint.mjs). Reported as counters: the orvek process's
// mean resident size idle and in the meeting (MB), its CPU time per second of meeting (% of one core), and the
// same for each kind of WebKit helper process apart. Targets for orvek in the meeting: below 3 % of one core and
// below 150 MB resident.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string run_footprint() {
  const std::string command = std::string("ORVEK_BINARY='") + ORVEK_BINARY + "' ORVEK_E2E_SERVICE='" +
                              ORVEK_E2E_SERVICE + "' '" + ORVEK_NODE + "' '" + ORVEK_FOOTPRINT_SCRIPT + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  if (pclose(pipe) != 0) return {};
  return out;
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

}  // namespace

BENCHMARK(BM_AppFootprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
