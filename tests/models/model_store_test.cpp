/*
 * Runs the model store against a local web server that serves one generated file whole, damaged,
 * endless or held back. A test picks the way of serving, starts a download, waits until the store
 * is idle and then compares the files on disk with the events that were emitted. The server and
 * the downloads work on other threads, so shared state sits behind a mutex or in atomics. The last
 * tests need no server: they check the built-in catalog, the path fallback and the speech
 * recognition status.
 */
#include "src/models/model_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "livecore/log.hpp"
#include "support/temp_dir.hpp"

namespace orvek::models {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Computes the digest apart from the store, so the expected value does not come from the code
// under test. Each byte gives two digits, high half first: 0xa5 becomes "a5", and the 32 bytes
// become 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

// Deterministic bytes, larger than the 256 KiB read buffer so a body arrives in several reads.
std::string model_bytes() {
  // 1 << 20 is 1,048,576 bytes, four times that buffer.
  std::string out(1 << 20, '\0');
  // The start value must not be zero: the shifts and exclusive-ors below would turn zero into zero
  // again and fill the file with one repeated byte.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A clock that moves 100 ms every time it is read; `peek` reads without moving it.
class SteppingClock final : public livecore::Clock {
 public:
  // fetch_add returns the value before the step, so the step is added once more to give the new
  // reading: the first call returns 100 ms, the second 200 ms. The counter is mutable because
  // now() is const, and atomic because the store and the test may read it from different threads.
  time_point now() const override { return time_point(duration(ticks_.fetch_add(kStep) + kStep)); }
  time_point peek() const { return time_point(duration(ticks_.load())); }
  static constexpr duration::rep kStep = std::chrono::duration_cast<duration>(std::chrono::milliseconds(100)).count();

 private:
  mutable std::atomic<duration::rep> ticks_{0};
};

// Records each event with the stepping clock's reading at the time it was emitted.
class TimedBroadcaster final : public platform::EventBroadcaster {
 public:
  explicit TimedBroadcaster(std::shared_ptr<SteppingClock> clock) : clock_(std::move(clock)) {}
  livecore::Result<void> emit(std::string_view, std::string payload) override {
    std::lock_guard lock(mu_);
    // Uses peek(), as a call to now() would push the clock on by 100 ms for each event and distort
    // the gaps being measured.
    events_.push_back({clock_->peek(), nlohmann::json::parse(payload)});
    return {};
  }
  struct Event {
    livecore::Clock::time_point at;
    nlohmann::json payload;
  };
  // Returns a copy made under the lock, so the caller can walk through it while emit() adds more.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::shared_ptr<SteppingClock> clock_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Stall and Gated are served alike. They differ only in the test, which calls release() for Gated
// and never for Stall.
enum class Serve { Whole, Chunked, OneByteShort, OneByteChanged, NotFound, Stall, Gated, Overlong };

// The model host on 127.0.0.1, serving one test file in the way the test asks for.
class ModelHost {
 public:
  explicit ModelHost(std::string body) : body_(std::move(body)) {
    // The route must match the file name in entry(), as the store asks for that name under the
    // base URL.
    server_.Get("/ggml-test.bin", [this](const httplib::Request&, httplib::Response& res) { handle(res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the loop runs is lost, and join() would then wait for ever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ModelHost() {
    {
      // A provider may be waiting without a time limit, so the flag is set and the waiters are
      // woken before the server is stopped. Otherwise join() could wait for ever on a held answer.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(Serve mode) { mode_ = mode; }
  int requests() const { return requests_; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Runs on a server thread. The mode is read once for each request, so a later serve() affects
  // the next request and not the one being answered.
  void handle(httplib::Response& res) {
    ++requests_;
    switch (mode_.load()) {
      case Serve::Whole:
        res.set_content(body_, "application/octet-stream");
        return;
      case Serve::OneByteShort:
        // The announced length is that of the shortened body, so the transfer itself is complete
        // and only a comparison with the catalog size can reveal the lost byte.
        res.set_content(body_.substr(0, body_.size() - 1), "application/octet-stream");
        return;
      case Serve::OneByteChanged: {
        std::string changed = body_;
        // Flips one bit in the middle and leaves the size alone, so only the digest can tell the
        // difference.
        changed[changed.size() / 2] ^= 0x01;
        res.set_content(changed, "application/octet-stream");
        return;
      }
      case Serve::NotFound:
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      case Serve::Chunked:
        // A chunked answer has no Content-Length, which forces the store to take the total from
        // its catalog. At 16,384 bytes a call the file takes 64 writes.
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          if (offset >= body_.size()) {
            sink.done();
            return true;
          }
          return sink.write(body_.data() + offset, std::min<size_t>(16384, body_.size() - offset));
        });
        return;
      case Serve::Overlong:
        // The file, then more of it without end until the client goes away or the host stops, without a length.
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          // This body has no end of its own, so without this check the provider would keep writing
          // while the destructor waits for the server.
          if (stopping()) return false;
          // The offset keeps growing past the file, and the remainder maps it back to the start:
          // offset 1,048,576 gives 0 again. The min() below keeps a write from running past the
          // end of body_.
          const size_t at = offset % body_.size();
          return sink.write(body_.data() + at, std::min<size_t>(65536, body_.size() - at));
        });
        return;
      case Serve::Stall:
      case Serve::Gated:
        // Half the body, then nothing until released (never, for a stall) or stopped.
        res.set_content_provider(body_.size(), "application/octet-stream",
                                 [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                   const size_t half = body_.size() / 2;
                                   // The first half goes out without waiting, so the client has
                                   // real bytes in hand when the pause begins.
                                   if (offset < half) return sink.write(body_.data() + offset, half - offset);
                                   std::unique_lock lock(mu_);
                                   cv_.wait(lock, [this] { return stopping_ || released_; });
                                   // Returning false breaks off the answer, so a stopping host
                                   // does not send the second half.
                                   if (stopping_) return false;
                                   // Here length is what is left of the announced size, so one
                                   // write completes the file.
                                   return sink.write(body_.data() + offset, length);
                                 });
        return;
    }
  }

  // Takes the lock itself, so it must not be called with mu_ held. The waiting provider above
  // already holds it and therefore reads stopping_ directly.
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<Serve> mode_{Serve::Whole};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Stays true once set, so a later Gated or Stall request to the same host would not pause.
  bool released_ = false;
};

// Gives no data folder at all, to bring out the store's fallback path.
class FailingPaths final : public platform::PathService {
 public:
  livecore::Result<fs::path> app_data_dir() const override { return livecore::fail("no home"); }
};

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() : body_(model_bytes()), host_(body_) {}

  // A null events argument means the fixture's own recorder, and a null clock leaves the
  // configuration's default in place. The base URL gets its slash here because ModelHost gives it
  // without one.
  std::shared_ptr<ModelStore> make_store(std::shared_ptr<platform::EventBroadcaster> events = nullptr,
                                         std::shared_ptr<const livecore::Clock> clock = nullptr) {
    ModelStoreConfig config;
    config.paths = std::make_shared<platform::FixedPathService>(dir_.path());
    config.events = events ? events : events_;
    config.base_url = host_.base_url() + "/";
    config.catalog = {entry()};
    if (clock) config.clock = clock;
    // Keeps the stall case short: the host would otherwise hold the second half until it is
    // stopped.
    config.stall = {1, std::chrono::seconds(1)};
    return ModelStore::create(std::move(config));
  }
  // Size and digest come from the body itself, so a file served whole passes verification and each
  // altered one fails.
  CatalogEntry entry() const { return {"test-model", "Test model", "ggml-test.bin", sha256_hex(body_), body_.size()}; }
  fs::path model_path() const { return dir_.path() / "models" / "ggml-test.bin"; }
  fs::path partial_path() const { return dir_.path() / "models" / "ggml-test.part"; }
  std::vector<nlohmann::json> payloads() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : events_->payloads("model_download")) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  // Built as text rather than as a JSON object, so a comparison also fixes the order of the keys
  // and the absence of an error key.
  std::string final_success() const {
    const auto n = std::to_string(body_.size());
    return R"({"id":"test-model","receivedBytes":)" + n + R"(,"totalBytes":)" + n + R"(,"done":true})";
  }

  // Members are built in this order: body_ must be filled before host_ copies it. The stores are
  // locals of the tests, so they are gone before the host and the folder are torn down.
  std::string body_;
  ModelHost host_;
  testing::TempDir dir_;
  std::shared_ptr<platform::RecordingBroadcaster> events_ = std::make_shared<platform::RecordingBroadcaster>();
};

TEST_F(ModelDownloadTest, DownloadPutsTheVerifiedFileInPlace) {
  auto store = make_store();
  ASSERT_TRUE(store->start_model_download("test-model"));
  // The download runs on its own thread, so files and events are only settled after this wait.
  store->wait_idle();

  EXPECT_EQ(testing::read_file(model_path()), body_);
  EXPECT_FALSE(fs::exists(partial_path()));
  const auto raw = events_->payloads("model_download");
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), final_success());
  // The bound i + 1 leaves out the last event, which was compared above. The ones before it must
  // be plain progress.
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    const auto p = nlohmann::json::parse(raw[i]);
    EXPECT_FALSE(p["done"].get<bool>());
    EXPECT_EQ(p["totalBytes"], body_.size());  // from Content-Length
    EXPECT_FALSE(p.contains("error"));
  }
  EXPECT_FALSE(store->is_downloading("test-model"));
  ASSERT_EQ(store->list_models().size(), 1u);
  EXPECT_TRUE(store->list_models()[0].downloaded);
}

TEST_F(ModelDownloadTest, ProgressEventsAreAtLeast250msApartAndUseTheCatalogSizeWithoutContentLength) {
  host_.serve(Serve::Chunked);
  // Time moves only when the clock is read, so the spacing does not depend on how fast the machine
  // moves a megabyte over loopback.
  auto clock = std::make_shared<SteppingClock>();
  auto timed = std::make_shared<TimedBroadcaster>(clock);
  // Taken before the store exists, so the first progress event also has to keep its distance from
  // the beginning.
  const auto start = clock->peek();
  auto store = make_store(timed, clock);
  ASSERT_TRUE(store->start_model_download("test-model"));
  store->wait_idle();

  const auto events = timed->events();
  ASSERT_GE(events.size(), 2u);  // at least one progress event and the final one
  EXPECT_TRUE(events.back().payload["done"].get<bool>());
  EXPECT_FALSE(events.back().payload.contains("error"));
  auto previous = start;
  std::uint64_t last_received = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    // The readings are multiples of 100 ms, so the smallest gap that passes is 300 ms.
    EXPECT_GE(e.at - previous, std::chrono::milliseconds(250)) << "event " << i;
    EXPECT_EQ(e.payload["totalBytes"], body_.size());
    // Strictly more than before, starting from 0: a progress event with no new bytes would fail.
    EXPECT_GT(e.payload["receivedBytes"].get<std::uint64_t>(), last_received);
    last_received = e.payload["receivedBytes"].get<std::uint64_t>();
    previous = e.at;
  }
  EXPECT_EQ(testing::read_file(model_path()), body_);
}

TEST_F(ModelDownloadTest, FailedDownloadsReportTheirTextLeaveNoFilesAndCanBeRetriedAtOnce) {
  std::string changed = body_;
  // Makes the same change as the host does for OneByteChanged, so the digest in the error text can
  // be worked out beforehand.
  changed[changed.size() / 2] ^= 0x01;
  const auto n = body_.size();
  struct Case {
    Serve serve;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {Serve::OneByteShort, "size mismatch: got " + std::to_string(n - 1) + " bytes, expected " + std::to_string(n)},
      {Serve::OneByteChanged, "checksum mismatch: " + sha256_hex(changed) + " != " + sha256_hex(body_)},
      {Serve::NotFound, "GET " + host_.base_url() + "/ggml-test.bin: "},
      {Serve::Stall, "read: "},
      {Serve::Overlong, "size mismatch: got more than " + std::to_string(n) + " bytes, expected " + std::to_string(n)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    // The retry that ends each case leaves a good model behind. Without this removal the next case
    // would find it in place and download nothing.
    fs::remove_all(dir_.path() / "models");
    auto events = std::make_shared<platform::RecordingBroadcaster>();
    auto store = make_store(events);
    // A new capture for each case, so the count of one warning below cannot include those of
    // earlier cases.
    livecore::log::Capture logs;
    host_.serve(c.serve);
    ASSERT_TRUE(store->start_model_download("test-model"));
    store->wait_idle();

    auto raw = events->payloads("model_download");
    ASSERT_FALSE(raw.empty());
    // ordered_json keeps the keys as they stand in the text, whereas the plain json type sorts
    // them and would hide a changed order.
    const auto last = nlohmann::ordered_json::parse(raw.back());
    const std::vector<std::string> keys = {"id", "receivedBytes", "totalBytes", "done", "error"};
    std::vector<std::string> got;
    for (const auto& item : last.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys);
    // The final event of a failure reports 0 received bytes even where many arrived: the stalled
    // case had half the file.
    EXPECT_EQ(last["receivedBytes"], 0);
    EXPECT_EQ(last["totalBytes"], n);
    EXPECT_TRUE(last["done"].get<bool>());
    const auto error = last["error"].get<std::string>();
    EXPECT_THAT(error, StartsWith(c.error_prefix));
    if (c.serve == Serve::NotFound) {
      EXPECT_THAT(error, HasSubstr("404"));
    }
    if (c.serve == Serve::Stall) {
      EXPECT_THAT(error, HasSubstr("too slow"));
    }
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_FALSE(fs::exists(model_path()));
    const auto warnings = logs.find("model download failed", kModelsLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("model"), "test-model");
    EXPECT_EQ(warnings[0].field("error"), error);

    // The same store is used again, so this also shows that the failed attempt no longer counts as
    // a running download.
    host_.serve(Serve::Whole);
    ASSERT_TRUE(store->start_model_download("test-model"));
    store->wait_idle();
    EXPECT_EQ(events->payloads("model_download").back(), final_success());
    EXPECT_EQ(testing::read_file(model_path()), body_);
  }
}

// The data folder's name is whatever bytes the file system holds; a failure text that names it still reaches
// the page, each ill-formed byte as U+FFFD, instead of ending the process on the download thread.
TEST_F(ModelDownloadTest, AFailureNamingAPathOfIllFormedBytesIsStillReported) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but here a "t" and then a slash follow it,
  // so both are ill-formed.
  const fs::path data = dir_.path() / "Daten-\xe9t\xe9";
  fs::create_directories(data / "models" / "ggml-test.part");  // the partial file cannot be opened for writing
  ModelStoreConfig config;
  // The configuration is put together by hand because make_store() is bound to the fixture's own
  // folder.
  config.paths = std::make_shared<platform::FixedPathService>(data);
  config.events = events_;
  config.base_url = host_.base_url() + "/";
  config.catalog = {entry()};
  auto store = ModelStore::create(std::move(config));
  ASSERT_TRUE(store->start_model_download("test-model"));
  store->wait_idle();

  const auto all = payloads();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back()["done"].get<bool>());
  const auto error = all.back()["error"].get<std::string>();
  EXPECT_THAT(error, StartsWith("create "));
  // EF BF BD is U+FFFD in UTF-8, one for each of the two bad bytes. The rest of the path stays
  // readable.
  EXPECT_THAT(error, HasSubstr("Daten-\xef\xbf\xbdt\xef\xbf\xbd/models/ggml-test.part: "));
}

TEST_F(ModelDownloadTest, ASecondRequestWhileDownloadingStartsNothing) {
  // The gate keeps the first download unfinished until release(), so the second request surely
  // falls within it, whatever the timing.
  host_.serve(Serve::Gated);
  auto store = make_store();
  ASSERT_TRUE(store->start_model_download("test-model"));
  EXPECT_TRUE(store->is_downloading("test-model"));
  // The repeated request is reported as a success, not as an error, though it starts nothing.
  ASSERT_TRUE(store->start_model_download("test-model"));
  host_.release();
  store->wait_idle();

  EXPECT_EQ(host_.requests(), 1);
  int finals = 0;
  for (const auto& p : payloads()) finals += p["done"].get<bool>() ? 1 : 0;
  // Two final events would mean that the second call had been given a completion of its own.
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(testing::read_file(model_path()), body_);
}

TEST_F(ModelDownloadTest, AModelAlreadyInPlaceOnlyGetsTheFinalEvent) {
  fs::create_directories(model_path().parent_path());
  testing::write_file(model_path(), std::string(body_.size(), 'x'));  // right size: the digest is not checked again
  auto store = make_store();
  ASSERT_TRUE(store->start_model_download("test-model"));
  store->wait_idle();
  // Comparing the whole list shows that there was exactly one event, with no progress before it.
  EXPECT_EQ(events_->payloads("model_download"), std::vector<std::string>{final_success()});
  EXPECT_EQ(host_.requests(), 0);
}

TEST_F(ModelDownloadTest, AWrongSizedFileIsDownloadedAgain) {
  fs::create_directories(model_path().parent_path());
  testing::write_file(model_path(), "stale");
  // The old partial content must be replaced: resuming or appending would leave "left over" at the
  // front and break the comparison with body_.
  testing::write_file(partial_path(), "left over");
  auto store = make_store();
  ASSERT_TRUE(store->start_model_download("test-model"));
  store->wait_idle();
  EXPECT_EQ(testing::read_file(model_path()), body_);
  EXPECT_FALSE(fs::exists(partial_path()));
}

TEST_F(ModelDownloadTest, UnknownIdsAreRefused) {
  auto store = make_store();
  // Ids are matched with their case, and an empty id is as unknown as a wrong one. Its message
  // then simply ends after the space.
  for (const char* id : {"nope", "TEST-MODEL", ""}) {
    auto started = store->start_model_download(id);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, std::string("unknown model ") + id);
    auto deleted = store->delete_model(id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, std::string("unknown model ") + id);
  }
  // A refusal goes back to the caller only, without an event.
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(ModelDownloadTest, DeleteRemovesTheModelAndALeftOverPartialFile) {
  auto store = make_store();
  // Deleting a model that is not on disk counts as success.
  EXPECT_TRUE(store->delete_model("test-model"));  // never downloaded

  fs::create_directories(model_path().parent_path());
  testing::write_file(model_path(), body_);
  testing::write_file(partial_path(), "half");
  ASSERT_TRUE(store->delete_model("test-model"));
  EXPECT_FALSE(fs::exists(model_path()));
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_FALSE(store->list_models()[0].downloaded);
}

TEST_F(ModelDownloadTest, AFailedDeleteNamesThePathAndKeepsThePartialFile) {
  // Removing a single path fails when it is a folder with contents, which gives a failed delete
  // without touching any permissions.
  fs::create_directories(model_path() / "inside");  // a non-empty folder where the model file should be
  testing::write_file(partial_path(), "half");
  auto store = make_store();
  auto deleted = store->delete_model("test-model");
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().message, StartsWith("delete " + model_path().string() + ": "));
  // The partial file survives, so a delete that fails on the model leaves it for a later attempt.
  EXPECT_TRUE(fs::exists(partial_path()));
}

// The real catalog, checked with sparse files of the catalog sizes.
TEST(ModelListTest, ListsTheCatalogInOrderAndCountsOnlyExactSizesAsDownloaded) {
  testing::TempDir dir;
  // No catalog is set here, so the store uses the one that the configuration brings along.
  ModelStoreConfig config;
  config.paths = std::make_shared<platform::FixedPathService>(dir.path());
  auto store = ModelStore::create(std::move(config));
  const auto models_dir = dir.path() / "models";

  auto list = store->list_models();
  ASSERT_EQ(list.size(), 2u);
  // The raw string needs the delimiter x because the model name ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  const std::string first =
      R"x({"id":"small-q5_1","name":"Whisper small (q5_1)","sizeBytes":190085487,"downloaded":false,"path":")x" +
      (models_dir / "ggml-small-q5_1.bin").string() + R"("})";
  EXPECT_EQ(to_json(list[0]).dump(), first);
  EXPECT_EQ(list[1].id, "large-v3-turbo-q5_0");
  EXPECT_EQ(list[1].name, "Whisper large-v3-turbo (q5_0)");
  EXPECT_EQ(list[1].size_bytes, 574041195u);
  EXPECT_EQ(list[1].path, (models_dir / "ggml-large-v3-turbo-q5_0.bin").string());

  fs::create_directories(models_dir);
  const auto small = models_dir / "ggml-small-q5_1.bin";
  // Only an empty file is written. resize_file() then changes its length without the test writing
  // 190 MB of data.
  testing::write_file(small, "");
  // One byte too few, one too many, then the exact size. The exact one comes last, so the check
  // after the loop shows that a complete first model does not mark the second as downloaded.
  for (auto [size, downloaded] : std::vector<std::pair<std::uintmax_t, bool>>{
           {190085486, false}, {190085488, false}, {190085487, true}}) {
    fs::resize_file(small, size);
    EXPECT_EQ(store->list_models()[0].downloaded, downloaded) << size;
  }
  EXPECT_FALSE(store->list_models()[1].downloaded);
}

TEST(ModelListTest, PathsFallBackToTheCurrentFolderAndAreShownAsText) {
  ModelStoreConfig fallback;
  fallback.paths = std::make_shared<FailingPaths>();
  auto store = ModelStore::create(std::move(fallback));
  // With no data folder the path becomes relative to the folder the process runs in.
  EXPECT_EQ(store->model_file_path(store->catalog()[0]), fs::path("./models/ggml-small-q5_1.bin"));

  ModelStoreConfig odd;
  // 0xFF cannot occur in UTF-8, and E2 82 is the beginning of a three-byte character cut off by
  // the slash. The expected text has one U+FFFD for each of these, so the two bytes of the cut
  // character share a single one.
  odd.paths = std::make_shared<platform::FixedPathService>("/tmp/da\xfft\xe2\x82");
  auto odd_store = ModelStore::create(std::move(odd));
  EXPECT_EQ(odd_store->list_models()[0].path, "/tmp/da\xef\xbf\xbdt\xef\xbf\xbd/models/ggml-small-q5_1.bin");
}

TEST(SttStatusTest, ReportsCloudRecognition) {
  // Compared as text, which fixes the key order too. The mode is handed back as it was asked for,
  // while effective names what is really used.
  const std::string expected =
      R"({"mode":"auto","effective":"cloud","reason":"unsupported_build","supported":false,)"
      R"("appleSilicon":false,"ramBytes":0})";
  EXPECT_EQ(to_json(stt_status("auto")).dump(), expected);
}

}  // namespace
}  // namespace orvek::models
