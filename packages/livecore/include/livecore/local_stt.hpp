#pragma once
// Speech recognition on the device. When the host installs a recogniser, each channel pipeline hands its
// speech segments to a worker thread of its own instead of streaming the audio; the worker sends the text to
// the service as a final LocalTranscript and reports it to the host.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "livecore/events.hpp"
#include "livecore/protocol.hpp"
#include "livecore/queue.hpp"
#include "livecore/thread_name.hpp"

namespace livecore {

// The host's recogniser. Called from the workers of both channels at once, so it must be thread-safe.
class LocalStt {
 public:
  virtual ~LocalStt() = default;
  // 16 kHz mono samples; the language hint is absent when unknown.
  virtual Result<std::string> transcribe(std::span<const float> samples, const std::optional<std::string>& language) = 0;
};

// One segment to recognise, with its bounds on the segmenter clock.
struct LocalSttJob {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// A pipeline's worker: the job queue's sending end and the thread.
struct LocalSttWorker {
  Sender<LocalSttJob> jobs;
  std::thread thread;
};

class ChannelPipeline;

// Gives the pipeline a recognition worker (thread "orvek-stt-Speaker" or "orvek-stt-Mic", cut to 15 bytes) when
// a recogniser is installed; otherwise returns the pipeline unchanged. An empty source language gives no hint.
// The thread comes from `starter`; when it cannot be created, std::system_error is thrown.
std::unique_ptr<ChannelPipeline> spawn_local_stt(std::unique_ptr<ChannelPipeline> pipeline,
                                                 std::shared_ptr<LocalStt> stt,
                                                 const std::optional<std::string>& source_lang,
                                                 const ThreadStarter& starter = {});

// The worker thread's body: recognises jobs in order until the queue is closed and drained.
void local_stt_worker(Receiver<LocalSttJob> jobs, std::shared_ptr<LocalStt> stt, std::optional<std::string> language,
                      std::uint8_t channel, Sender<proto::ClientMessage> commands, std::shared_ptr<EventSink> sink,
                      std::shared_ptr<Clock> clock);

}  // namespace livecore
