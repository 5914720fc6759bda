/*
 * Transcribes finished speech segments of one channel on a separate thread. spawn_local_stt builds
 * the job queue, starts the thread with the pipeline's own command sender, sink and clock, and
 * leaves the sending end and the thread with the pipeline. local_stt_worker then takes jobs one by
 * one, queues non-empty text for the server and reports each finished job to the sink. The thread
 * ends when the pipeline closes the queue and the remaining jobs are done.
 */
#include "livecore/local_stt.hpp"

#include <exception>
#include <limits>

#include "livecore/log.hpp"
#include "livecore/pipeline.hpp"
#include "livecore/thread_name.hpp"

namespace livecore {
namespace {

constexpr const char* kTarget = "livecore::engine";

}  // namespace

void local_stt_worker(Receiver<LocalSttJob> jobs, std::shared_ptr<LocalStt> stt, std::optional<std::string> language,
                      std::uint8_t channel, Sender<proto::ClientMessage> commands, std::shared_ptr<EventSink> sink,
                      std::shared_ptr<Clock> clock) {
  while (auto job = jobs.recv()) {
    const auto started = clock->now();
    std::string text;
    auto result = stt->transcribe(job->samples, language);
    if (result) {
      text = std::move(*result);
    } else {
      // A failed job only leaves the text empty; the loop goes on with the next segment.
      log::warn(kTarget, "local stt failed", {{"error", result.error().message}});
    }
    const auto elapsed = clock->now() - started;

    if (!text.empty()) {
      // The text is copied here because the event below still needs it. Channels are numbered from
      // 1 on the wire, so channel 0 travels as 1.
      const TrySend r = commands.try_send(
          proto::ClientMessage{proto::LocalTranscript{channel + 1, text, job->start_ms, job->end_ms, true}});
      if (r != TrySend::Ok) {
        log::warn(kTarget, "outbound full, dropping local transcript",
                  {{"error", r == TrySend::Closed ? "queue closed" : "queue full"}});
      }
    }
    if (sink) {
      const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
      // An event goes out for empty text too. A clock that stepped back would give a negative
      // duration, which is reported as 0.
      sink->on_event(event::LocalTranscript{std::move(text), channel, job->start_ms, job->end_ms, ms < 0 ? 0.0 : ms});
    }
  }
}

std::unique_ptr<ChannelPipeline> spawn_local_stt(std::unique_ptr<ChannelPipeline> pipeline,
                                                 std::shared_ptr<LocalStt> stt,
                                                 const std::optional<std::string>& source_lang,
                                                 const ThreadStarter& starter) {
  // Without a recogniser the pipeline comes back unchanged and keeps sending its audio as frames.
  if (!stt) return pipeline;
  std::optional<std::string> language;
  // An empty language string counts as not set.
  if (source_lang && !source_lang->empty()) language = *source_lang;
  auto [tx, rx] = bounded<LocalSttJob>(std::numeric_limits<std::size_t>::max());  // never full
  const std::uint8_t channel = pipeline->channel();
  const std::string name = std::string("orvek-stt-") + (channel == kChannelMic ? "Mic" : "Speaker");
  LocalSttWorker worker;
  worker.jobs = std::move(tx);
  // The body lives in a std::function, which must be copyable: the receiver goes in behind a shared pointer.
  worker.thread = start_thread(
      starter, name,
      [rx = std::make_shared<Receiver<LocalSttJob>>(std::move(rx)), stt = std::move(stt),
       language = std::move(language), channel, commands = pipeline->commands(), sink = pipeline->sink(),
       clock = pipeline->clock()]() mutable {
        try {
          local_stt_worker(std::move(*rx), std::move(stt), std::move(language), channel, std::move(commands),
                           std::move(sink), std::move(clock));
        } catch (const std::exception& e) {
          // The worker ends; its queue closes and later segments are dropped with a warning.
          log::error(kTarget, "local stt worker failed", {{"error", e.what()}});
        }
      });
  pipeline->set_local_worker(std::move(worker));
  return pipeline;
}

}  // namespace livecore
