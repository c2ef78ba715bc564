/*
 * Exercises an image generation service from parameter checks to cache deletion, mostly with a
 * recording fake in place of its pipeline and, in the last tests, with the real pipeline on tiny
 * models. A typical test points the hub cache at a temporary folder through environment variables,
 * builds a fixture whose service creates the fake when it first needs it, sends a request, and
 * compares the request that arrived, the progress reports, the log or the error. The fake's gate
 * and counters are static, so one thread can hold a request while another watches it, and each new
 * fixture resets them. The environment object is declared ahead of the service in a test, so its
 * variables and folder outlast every call.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QImage>
#include <gtest/gtest.h>
#include <mlx/memory.h>

#include "core/models/zimage_service_error.h"
#include "core/services/z_image_service.h"
#include "engine/pipeline/control_pipeline_error.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/model_resolution.h"
#include "engine/weights/safe_tensors_reader.h"
#include "kit/base/cancellation.h"
#include "kit/hub/paths.h"
#include "kit/log/logger.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_control_snapshot.h"

using namespace quorvane;
using quorvane::testing::FakeHub;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
namespace fs = std::filesystem;

namespace {

// Forty characters, the length of a full commit hash. Snapshot folders carry this name, and the
// fake hub publishes its repository under the same revision.
const std::string kRevision(40, 'a');

/// Points the hub cache at a test-owned HF_HOME (its "hub" folder) and the
/// hub endpoint at a test-owned place.
class HfHomeCache {
public:
    // HF_HUB_CACHE names the hub folder directly and by Hub convention outranks HF_HOME, so a
    // value inherited from the shell has to go first. The default endpoint is on this machine,
    // which keeps a stray download from reaching the public hub. The variables belong to the whole
    // process, so two of these objects must not be alive at once.
    explicit HfHomeCache(const std::string& endpoint = "http://127.0.0.1:9") {
        ::unsetenv("HF_HUB_CACHE");
        ::setenv("HF_HOME", home.path().c_str(), 1);
        ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
    }
    // This body runs before the `home` member is destroyed, so the variables are gone by the time
    // the folder's owner is. Earlier values are cleared, not put back.
    ~HfHomeCache() {
        ::unsetenv("HF_HOME");
        ::unsetenv("HF_ENDPOINT");
    }
    fs::path root() const { return home.path() / "hub"; }
    // For "owner/style" this gives hub/models--owner--style/snapshots/ followed by the
    // forty-character revision. The path is only computed; nothing is created here.
    fs::path snapshot(const std::string& repoId) const {
        return root() / kit::hub::cacheFolderName(repoId) / "snapshots" / kRevision;
    }
    /// A hub-layout snapshot whose only weight lies in a component folder.
    void cacheRepo(const std::string& repoId) const { writeText(snapshot(repoId) / "transformer/w.safetensors", "w"); }
    // Tests about later stages call this first: without a cached model an offline request stops at
    // the model check, and an online one begins with a download and its extra reports.
    void cacheAllModels() const {
        for (ModelVariant variant : ModelVariant::allCases) cacheRepo(variant.rawValue());
    }

    // Members are initialised before the constructor body, so the path exists when HF_HOME is set
    // from it.
    TempDir home{"quorvane-hf-home"};
};

/// A pipeline that records its requests, sends the reports it is given and
/// returns the request's prompt as its "PNG" bytes.
class FakePipeline : public GenerationPipeline {
public:
    // Shared between the fixture and the fake, because the fake is only made when the service
    // first needs it. A test can therefore fill in the script before any pipeline exists and
    // change it between requests.
    struct Script {
        std::vector<zimage::ControlProgress> reports;
        /// Thrown instead of returning bytes.
        std::exception_ptr failure;
        /// When set, each request waits inside the pipeline until `release()`.
        bool hold = false;
    };

    explicit FakePipeline(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    // The order is fixed: record and possibly wait, send the reports, then fail or return.
    // Returning the prompt lets a test tell whose image it got: "a fox" comes back as the five
    // bytes of that text.
    std::vector<std::uint8_t> generateToMemory(const zimage::ZImageControlGenerationRequest& request,
                                               std::stop_token) override {
        enter(request);
        for (const auto& report : script_->reports) request.progressCallback(report);
        // The request is counted out before the throw, so `active` goes back down on the failing
        // path too. The stored exception is kept, and later requests with this script throw it
        // again.
        if (script_->failure) {
            leave();
            std::rethrow_exception(script_->failure);
        }
        leave();
        return {request.prompt.begin(), request.prompt.end()};
    }
    // The file-writing variant follows neither the scripted reports nor the scripted failure. It
    // needs a request with an output path, which it returns without writing a file.
    std::filesystem::path generate(const zimage::ZImageControlGenerationRequest& request, std::stop_token) override {
        enter(request);
        leave();
        return *request.outputPath;
    }
    void unloadTransformer() override { ++unloads; }

    /// Lets held requests go on.
    static void release() {
        // The flag stays true until the next fixture resets it, so requests that enter after the
        // release pass straight through. It is set under the mutex so that a request about to wait
        // cannot miss it.
        std::lock_guard lock(gateMutex);
        released = true;
        gate.notify_all();
    }
    /// Waits until a request is inside the pipeline.
    static void waitForEntry() {
        // Returns at once if a request is already inside, so it does not matter which thread gets
        // here first. There is no time limit: if no request ever enters, the test hangs here.
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [] { return active > 0; });
    }

    // Appended under the gate mutex but read by tests without it, which works because they look
    // only after the generating call has returned. A reference to an element lasts until the next
    // request is appended.
    std::vector<zimage::ZImageControlGenerationRequest> requests;
    int unloads = 0;
    // Static, so a test can wait for or release a request without a pointer to the fake, which may
    // still be under construction on the generating thread.
    static inline std::mutex gateMutex;
    static inline std::condition_variable gate;
    static inline bool released = false;
    // Requests between `enter` and `leave`, including one that waits at the gate.
    static inline int active = 0;
    // Highest value `active` has reached since the last fixture was built. It stays at 1 as long
    // as requests run strictly one after the other.
    static inline int mostActive = 0;
    /// Called while a held request waits inside the pipeline.
    static inline std::function<void()> whileHeld;

private:
    // Recording comes before waiting, so a held request is already visible in `requests` and in
    // the counters.
    void enter(const zimage::ZImageControlGenerationRequest& request) {
        std::unique_lock lock(gateMutex);
        requests.push_back(request);
        // The count rises before the comparison: a second request entering beside the first makes
        // `active` 2 and lifts `mostActive` to 2, and the later fall back to 1 does not erase
        // that.
        mostActive = std::max(mostActive, ++active);
        // Wakes `waitForEntry`. Both kinds of waiter share one condition variable, hence
        // notify_all; the awakened thread proceeds once the wait below, or the end of this
        // function, gives up the mutex.
        gate.notify_all();
        if (script_->hold) gate.wait(lock, [] { return released; });
        // Runs once the gate has opened but before `leave`, so the request still counts as active.
        // The gate mutex is held during the call, so the callback must not use `release` or
        // `waitForEntry`, which would block on it.
        if (whileHeld) whileHeld();
    }
    // No notification is needed, since nobody waits for the count to fall.
    void leave() {
        std::lock_guard lock(gateMutex);
        --active;
    }
    std::shared_ptr<Script> script_;
};

/// A service on a fake pipeline, with a log capture.
struct Fixture {
    // The statics survive from test to test, so each fixture starts them afresh; otherwise a
    // `released` left true would let held requests run through. The hold flag needs no reset
    // because it lives in the fixture's own script.
    Fixture() {
        FakePipeline::released = false;
        FakePipeline::active = FakePipeline::mostActive = 0;
        FakePipeline::whileHeld = nullptr;
    }

    std::shared_ptr<FakePipeline::Script> script = std::make_shared<FakePipeline::Script>();
    // Not owned: the service holds the object. Null until the service has made its pipeline, so
    // tests that may look earlier check it first.
    FakePipeline* pipeline = nullptr;
    // Stays at 1 over several requests when the service keeps its pipeline, and at 0 when each
    // request is refused before one is needed.
    int pipelinesMade = 0;
    kit::log::LogCapture log;
    // The raw pointer is taken before ownership passes to the service. The lambda keeps `this`, so
    // a fixture has to stay at the address where it was built.
    ZImageService service{kit::log::Logger("quorvane.zimage"), [this](const kit::log::Logger&) {
                              ++pipelinesMade;
                              auto made = std::make_unique<FakePipeline>(script);
                              pipeline = made.get();
                              return made;
                          }};

    std::vector<GenerationProgressInfo> reports;
    // Appends without a lock, so the tests with overlapping threads call the service directly and
    // pass no handler.
    ZImageService::ProgressHandler handler() {
        return [this](const GenerationProgressInfo& info) { reports.push_back(info); };
    }

    // Reports pile up in `reports` over all calls on one fixture; nothing clears them between
    // requests.
    GeneratedImage generate(const GenerationParameters& parameters, bool offline = false) {
        return service.generate(parameters, offline, handler());
    }
    /// The service error a generation throws (fails the test when it succeeds).
    ZImageServiceError errorOf(const GenerationParameters& parameters, bool offline) {
        // Only the service's own error type is caught. A different exception leaves the helper and
        // fails the test by itself.
        try {
            generate(parameters, offline);
        } catch (const ZImageServiceError& error) {
            return error;
        }
        // ADD_FAILURE marks the test as failed but does not stop it, so a value still has to be
        // returned; which error it is has no meaning.
        ADD_FAILURE() << "no ZImageServiceError";
        return ZImageServiceError::cancelled();
    }
};

// A valid request that tests then bend in one place. Unequal sides make swapped width and height
// visible, and the unset seed is relied on where the image is expected to have none. The
// designated initialisers have to follow the order in which the fields are declared.
GenerationParameters parameters(std::string prompt = "a fox", ModelVariant variant = ModelVariant::quantized8bit) {
    return GenerationParameters{
        .prompt = std::move(prompt), .width = 128, .height = 96, .steps = 4, .modelVariant = variant};
}

/// One quick step at 64×80, for the tiny model.
GenerationParameters tinyRequest() {
    // Starts from the defaults, so the 8-bit variant stays selected; tests that use this request
    // write the tiny model into that variant's snapshot folder. 64 is also the smallest side that
    // validation accepts.
    auto request = parameters("a fox");
    request.width = 64;
    request.height = 80;
    request.steps = 1;
    return request;
}

// A new QImage holds undefined pixels until it is filled. The format stores four bytes per pixel
// with red first, so red becomes 255, 0, 0, 255, which the control network test relies on when it
// looks at byte 1.
QImage filled(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(colour);
    return image;
}

// A red source with an all-white mask, both 32 × 16. That differs from the 128 × 96 of the
// request, so a test can see that the images arrive in their own size.
InpaintingConfig inpainting() { return InpaintingConfig(filled(32, 16, Qt::red), filled(32, 16, Qt::white)); }

}  // namespace

// The kind of error shows how far a request got: invalidParameters means validation stopped it,
// modelNotCachedOffline means it passed validation and reached the cache check.
TEST(ZImageServiceTest, ValidatesInOrderBeforeAnyCacheTest) {
    HfHomeCache env;  // empty cache, offline: a request that passes fails on the model
    Fixture f;
    struct Case {
        const char* name;
        GenerationParameters parameters;
        std::string expected;  // empty: passes validation
    };
    // Each case starts from a fresh valid request, so the fields it changes are the only possible
    // cause of its error.
    auto with = [](auto change) {
        auto p = parameters();
        change(p);
        return p;
    };
    // Cases with several faults prove the order: an empty prompt with width 10 and 0 steps reports
    // only the prompt, and width 63 with 0 steps reports the size. The limits are tried on both
    // sides: 63 fails and 64 passes, 2049 fails and 2048 passes. A prompt of two spaces counts as
    // not empty.
    const Case cases[] = {
        {"empty prompt first", with([](auto& p) { p.prompt = "", p.width = 10, p.steps = 0; }),
         "Invalid parameters: Prompt cannot be empty"},
        {"narrow", with([](auto& p) { p.width = 63, p.steps = 0; }),
         "Invalid parameters: Width and height must be at least 64 pixels"},
        {"low", with([](auto& p) { p.height = 63; }),
         "Invalid parameters: Width and height must be at least 64 pixels"},
        {"huge", with([](auto& p) { p.width = 20000, p.height = 20000; }),
         "Invalid parameters: Width and height must be at most 2048 pixels"},
        {"just too tall", with([](auto& p) { p.height = 2049; }),
         "Invalid parameters: Width and height must be at most 2048 pixels"},
        {"no steps", with([](auto& p) { p.steps = 0; }), "Invalid parameters: Steps must be at least 1"},
        {"spaces and smallest size", with([](auto& p) { p.prompt = "  ", p.width = p.height = 64; }), ""},
        {"largest size", with([](auto& p) { p.width = p.height = 2048; }), ""},
    };
    for (const auto& c : cases) {
        auto error = f.errorOf(c.parameters, true);
        if (c.expected.empty()) {
            EXPECT_EQ(error.kind(), ZImageServiceError::Kind::modelNotCachedOffline) << c.name;
        } else {
            EXPECT_EQ(error.kind(), ZImageServiceError::Kind::invalidParameters) << c.name;
            EXPECT_EQ(error.description(), c.expected) << c.name;
        }
    }
    // None of the refused requests sent a report or caused a pipeline to be made, so both
    // validation and the offline check come before either.
    EXPECT_TRUE(f.reports.empty());
    EXPECT_EQ(f.pipelinesMade, 0);
}

// The request lacks both the model and the control network at first. Adding them to the cache one
// at a time shows which is missed first and that both are needed.
TEST(ZImageServiceTest, OfflineChecksModelThenControlNet) {
    HfHomeCache env;
    Fixture f;
    auto request = parameters("a fox", ModelVariant::quantized8bit);
    request.inpaintingConfig = inpainting();

    auto missingModel = f.errorOf(request, true);
    EXPECT_EQ(missingModel.kind(), ZImageServiceError::Kind::modelNotCachedOffline);
    EXPECT_EQ(missingModel.description(),
              "Model 'Z-Image-Turbo (8-bit)' is not downloaded. Disable Offline Mode in Settings to download it, or "
              "connect to a network that allows HuggingFace access.");
    EXPECT_TRUE(f.log.contains("Model not cached and offline mode is enabled"));

    // The folder appears while the service is alive, so the second call only moves on to the
    // control network if the service looks at the disk again instead of remembering the first
    // answer.
    env.cacheRepo(ModelVariant(ModelVariant::quantized8bit).rawValue());
    auto missingControlNet = f.errorOf(request, true);
    EXPECT_EQ(missingControlNet.kind(), ZImageServiceError::Kind::controlNetNotCachedOffline);
    EXPECT_TRUE(f.log.contains("ControlNet not cached and offline mode is enabled"));
    EXPECT_TRUE(f.reports.empty()) << "fails before \"Starting...\"";

    // The built-in control network in the cache, or guide weights that name a
    // local file, are enough offline.
    env.cacheRepo(ControlImageConfig::quantized8bitControlnetWeights);
    EXPECT_NO_THROW(f.generate(request, true));
    TempDir local;
    writeText(local / "controlnet.safetensors", "w");
    auto guided = parameters();
    guided.controlImageConfig = ControlImageConfig(
        filled(8, 8, Qt::gray), 0.5f, (local / "controlnet.safetensors").string(), std::nullopt, GuideImageMode::canny);
    EXPECT_NO_THROW(f.generate(guided, true));
    // Neither an existing file nor a cached repository, so a guide's own weights are checked as
    // strictly as the built-in ones.
    guided.controlImageConfig->controlnetWeights = "someone/not-cached";
    EXPECT_EQ(f.errorOf(guided, true).kind(), ZImageServiceError::Kind::controlNetNotCachedOffline);
    // Only the cached inpainting request and the one with a local guide file arrived; the three
    // refused requests never reached the pipeline.
    EXPECT_EQ(f.pipeline->requests.size(), 2u);
}

// The check applies per file, not just per repository: "owner/style" is in the cache with
// s.safetensors, yet asking it for t.safetensors is refused. The message names the last part of
// the id, so "owner/other" becomes 'other'.
TEST(ZImageServiceTest, OfflineAStyleFromTheHubMustBeOnThisMachine) {
    HfHomeCache env;
    env.cacheAllModels();
    writeText(env.snapshot("owner/style") / "s.safetensors", "w");
    Fixture f;
    const std::string notDownloaded =
        "Style 'other' is not downloaded. Disable Offline Mode in Settings to download it, or connect to a network "
        "that allows HuggingFace access.";
    struct Case {
        LoRAConfig style;
        bool offline;
        std::string error;  // empty: the request runs
    };
    const Case cases[] = {
        {LoRAConfig("owner/style", "s.safetensors", 1), true, ""},
        {LoRAConfig("owner/style:dev", std::nullopt, 1), true, ""},
        {LoRAConfig(fs::path("/nowhere/mine.safetensors"), 1), true, ""},  // local: its own error, later
        {LoRAConfig("owner/other", "s.safetensors", 1), true, notDownloaded},
        {LoRAConfig("owner/other", "s.safetensors", 1), false, ""},  // online: the pipeline fetches it
        {LoRAConfig("owner/style", "t.safetensors", 1), true,
         "Style 'style' is not downloaded. Disable Offline Mode in Settings to download it, or connect to a network "
         "that allows HuggingFace access."},
    };
    for (const auto& c : cases) {
        auto request = parameters();
        request.loraConfig = c.style;
        // No pipeline exists before the first case, which counts as zero earlier requests;
        // afterwards each accepted case must add exactly one.
        auto runs = f.pipeline ? f.pipeline->requests.size() : 0;
        if (c.error.empty()) {
            EXPECT_NO_THROW(f.generate(request, c.offline)) << *c.style.filename;
            EXPECT_EQ(f.pipeline->requests.size(), runs + 1);
        } else {
            auto error = f.errorOf(request, c.offline);
            EXPECT_EQ(error.kind(), ZImageServiceError::Kind::styleNotCachedOffline);
            EXPECT_EQ(error.description(), c.error);
            EXPECT_TRUE(f.log.contains("Style not cached and offline mode is enabled"));
        }
    }
}

// Only the models are cached and the requests are online, so a missing control network does not
// stop the service here; the choice it made can be read from the request it passed on.
TEST(ZImageServiceTest, ChoosesControlNetWeightsAndScale) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    const std::string full = ControlImageConfig::defaultControlnetWeights;
    const std::string fullFile = ControlImageConfig::defaultControlnetWeightsFile;
    const std::string eightBit = ControlImageConfig::quantized8bitControlnetWeights;
    const std::string eightBitFile = ControlImageConfig::quantized8bitControlnetWeightsFile;
    struct Case {
        const char* name;
        ModelVariant variant;
        bool guide, inpaint;
        std::optional<std::string> weights, file;
        float scale;
    };
    // The two full variants share the full control network and the two 8-bit variants share the
    // 8-bit one. When guide and inpainting are both set, the guide's weights, file and strength of
    // 0.6 are sent. Without a guide the scale is 0.75, even for a plain request that has no
    // control network.
    const Case cases[] = {
        {"plain", ModelVariant::full, false, false, std::nullopt, std::nullopt, 0.75f},
        {"inpaint full", ModelVariant::full, false, true, full, fullFile, 0.75f},
        {"inpaint base full", ModelVariant::baseFull, false, true, full, fullFile, 0.75f},
        {"inpaint 8-bit", ModelVariant::quantized8bit, false, true, eightBit, eightBitFile, 0.75f},
        {"inpaint base 8-bit", ModelVariant::baseQuantized8bit, false, true, eightBit, eightBitFile, 0.75f},
        {"guide wins", ModelVariant::quantized8bit, true, true, "my/controlnet", "c.safetensors", 0.6f},
        {"guide alone", ModelVariant::full, true, false, "my/controlnet", "c.safetensors", 0.6f},
    };
    for (const auto& c : cases) {
        auto request = parameters("a fox", c.variant);
        request.seed = 7;
        if (c.guide)
            request.controlImageConfig = ControlImageConfig(filled(24, 8, Qt::gray), 0.6f, "my/controlnet",
                                                            "c.safetensors", GuideImageMode::depth);
        if (c.inpaint) request.inpaintingConfig = inpainting();
        f.generate(request);
        // A reference into the fake's vector, taken anew in each round because the next request
        // may move the elements.
        const auto& sent = f.pipeline->requests.back();
        EXPECT_EQ(sent.controlnetWeights, c.weights) << c.name;
        EXPECT_EQ(sent.controlnetWeightsFile, c.file) << c.name;
        EXPECT_EQ(sent.controlContextScale, c.scale) << c.name;
        EXPECT_EQ(sent.model, c.variant.rawValue()) << c.name;
        EXPECT_EQ(sent.seed, 7u) << c.name;
        EXPECT_EQ(sent.controlImageCG != nullptr, c.guide) << c.name;
        EXPECT_EQ(sent.maskImageCG != nullptr, c.inpaint) << c.name;
        // Images travel in memory and the result comes back in memory, so the fields that could
        // name files stay empty in every case.
        EXPECT_FALSE(sent.controlImage || sent.inpaintImage || sent.maskImage || sent.outputPath) << c.name;
        if (c.inpaint) {
            // The mask travels as a 32 × 16 bitmap of white pixels.
            EXPECT_EQ(sent.maskImageCG->width, 32) << c.name;
            EXPECT_EQ(sent.maskImageCG->height, 16) << c.name;
            EXPECT_EQ(sent.maskImageCG->bytes[0], 255) << c.name;
            EXPECT_EQ(sent.inpaintImageCG->bytes[1], 0) << c.name;  // red source: no green
        }
    }
    EXPECT_TRUE(f.log.contains("Using ControlNet with mode: Depth, strength: 0.6"));
    EXPECT_TRUE(f.log.contains("Using inpainting mode"));
}

TEST(ZImageServiceTest, ConvertsStyleAndClampsScale) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    struct Case {
        LoRAConfig style;
        std::optional<zimage::LoRAConfiguration> expected;
        const char* logLine;
    };
    // Has a local path as well as a hub id; the expected configuration shows that the local path
    // wins.
    LoRAConfig both("owner/style", "s.safetensors", 1.5f);
    both.localURL = "/styles/mine.safetensors";
    // With its id removed and no local path there is nothing to load, so the request is expected
    // to go out without a style instead of failing.
    LoRAConfig neither("owner/style", std::nullopt, 0.5f);
    neither.huggingFaceId.reset();
    const Case cases[] = {
        {both, zimage::LoRAConfiguration(zimage::LoRASource::local("/styles/mine.safetensors"), 1.0f),
         "LoRA enabled (local): mine.safetensors @ scale 1.5"},
        {LoRAConfig("owner/style", "s.safetensors", -0.5f),
         zimage::LoRAConfiguration(zimage::LoRASource::huggingFace("owner/style", "s.safetensors"), 0.0f),
         "LoRA enabled (HuggingFace): owner/style @ scale -0.5"},
        {LoRAConfig("owner/style", std::nullopt, 0.75f),
         zimage::LoRAConfiguration(zimage::LoRASource::huggingFace("owner/style"), 0.75f),
         "LoRA enabled (HuggingFace): owner/style @ scale 0.75"},
        {neither, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto request = parameters();
        request.loraConfig = c.style;
        f.generate(request);
        EXPECT_EQ(f.pipeline->requests.back().lora, c.expected);
        if (c.logLine) {
            EXPECT_TRUE(f.log.contains(c.logLine)) << c.logLine;
        }
    }
    // A request without a style carries none, whatever the requests before it on the same service
    // used.
    f.generate(parameters());
    EXPECT_FALSE(f.pipeline->requests.back().lora.has_value());
}

TEST(ZImageServiceTest, MapsPipelineProgressAndWrapsTheImage) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    // Three shapes of pipeline report: a stage with no step count, one that carries an enhanced
    // prompt, and a denoising step, where 1 of 4 gives the fraction 0.25.
    f.script->reports = {{"Loading text encoder", 0, 0, 0.0, std::nullopt},
                         {"Prompt enhanced", 0, 0, 0.0, "a red fox"},
                         {"Denoising", 1, 4, 0.25, std::nullopt}};
    auto request = parameters("a fox");
    auto image = f.generate(request);

    using Info = GenerationProgressInfo;
    // The first entry is the service's own: it takes its total of 4 from the requested steps and
    // leaves the byte counts unset. The others come from the pipeline with their values unchanged
    // and byte counts of 0. Comparing the whole list also checks order and number.
    const std::vector<Info> expected{
        {"Starting...", 0, 4, 0.0, std::nullopt, std::nullopt, std::nullopt},  // cached: no "Downloading"
        {"Loading text encoder", 0, 0, 0.0, 0, 0, std::nullopt},
        {"Prompt enhanced", 0, 0, 0.0, 0, 0, "a red fox"},
        {"Denoising", 1, 4, 0.25, 0, 0, std::nullopt},
    };
    EXPECT_EQ(f.reports, expected);
    EXPECT_EQ(image.imageData, std::vector<std::uint8_t>({'a', ' ', 'f', 'o', 'x'}));
    EXPECT_EQ(image.prompt, "a fox");  // not the enhanced prompt
    // The fake's bytes are not a decodable picture, so the size can only come from the request.
    EXPECT_EQ(image.width, 128);
    EXPECT_EQ(image.height, 96);
    EXPECT_FALSE(image.seed.has_value());
    EXPECT_FALSE(image.thumbnailData.has_value());
    // The length of a UUID written as text: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(image.id.size(), 36u);
    EXPECT_TRUE(f.log.contains("Model already cached"));
    EXPECT_TRUE(f.log.contains("Generation complete (5 bytes)"));

    // Without a handler the pipeline still gets a callback, and nobody hears it.
    EXPECT_NO_THROW(f.service.generate(request, false));
    // The fake calls the callback for each of the three scripted reports without testing it first,
    // so a request sent with an empty one would fail in the call above.
    EXPECT_TRUE(f.pipeline->requests.back().progressCallback);
    EXPECT_EQ(f.reports.size(), expected.size());
    EXPECT_EQ(f.pipelinesMade, 1);
}

// Whatever the pipeline throws is wrapped in one error kind, with the original text kept after
// "Generation failed: ". Callers therefore see a cancellation as the same kind and can tell it
// apart by its text.
TEST(ZImageServiceTest, PipelineFailuresBecomeGenerationFailed) {
    HfHomeCache env;
    env.cacheAllModels();
    struct Case {
        std::exception_ptr failure;
        std::string description;
        std::size_t errorsLogged;  // a cancel is the user's own stop: logged as such, not as an error
    };
    const Case cases[] = {
        {std::make_exception_ptr(zimage::ControlPipelineError::weightsMissing("no weights here")),
         "Generation failed: weightsMissing: no weights here", 1},
        {std::make_exception_ptr(kit::CancellationError()), "Generation failed: cancelled", 0},
        {std::make_exception_ptr(zimage::ModelResolutionError::networkUnavailable()),
         "Generation failed: No internet connection. Please check your network or use a local model path.", 1},
    };
    for (const auto& c : cases) {
        // A new fixture for each case gives an empty log, so the number of error messages belongs
        // to that case alone.
        Fixture f;
        f.script->failure = c.failure;
        auto error = f.errorOf(parameters(), false);
        EXPECT_EQ(error.kind(), ZImageServiceError::Kind::generationFailed);
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(f.log.messages("quorvane.zimage", kit::log::Level::error).size(), c.errorsLogged);
        if (c.errorsLogged == 0) {
            EXPECT_TRUE(f.log.contains("Generation cancelled"));
        }
    }
}

TEST(ZImageServiceTest, DownloadsMissingModelWithReports) {
    // Has to exist before the environment object, which needs its endpoint.
    FakeHub hub;
    HfHomeCache env(hub.endpoint());
    const std::string repo = ModelVariant(ModelVariant::quantized8bit).rawValue();
    hub.addRepo(repo, kRevision,
                {{"model_index.json", "{}"}, {"transformer/w.safetensors", "w"}, {"README.md", "not fetched"}});
    Fixture f;
    f.generate(parameters());
    // Fatal on failure, because the lines below index the second report from the end.
    ASSERT_GE(f.reports.size(), 3u);
    EXPECT_EQ(f.reports.front(), (GenerationProgressInfo{"Downloading", 0, 0, 0.0, 0, 0, std::nullopt}));
    EXPECT_EQ(f.reports.front().statusText(), "Downloading model...");
    // "Starting..." closes the list, so the entry before it is the last download report, where the
    // downloaded amount has caught up with the total.
    const auto& last = f.reports[f.reports.size() - 2];
    EXPECT_EQ(last.stage, "Downloading");
    EXPECT_EQ(last.downloadedBytes, 2);
    EXPECT_EQ(last.totalBytes, 2);
    EXPECT_EQ(f.reports.back().stage, "Starting...");
    EXPECT_TRUE(f.service.isModelCached(ModelVariant::quantized8bit));
    EXPECT_TRUE(f.log.contains("Model download complete"));

    // A failed download reaches the caller as the resolution's own error, and the log says so.
    hub.failWith(500);
    // Uses another variant because the 8-bit model is cached by now and would not contact the hub
    // at all. Unlike pipeline failures, this error is not wrapped in the service's own type.
    EXPECT_THROW(f.service.generate(parameters("a fox", ModelVariant::full), false), zimage::ModelResolutionError);
    EXPECT_TRUE(f.log.contains("Model download failed: Failed to download"));
}

// The first request is held inside the pipeline while the second starts, so a service that did not
// queue its requests could let both in. The short pause only gives such an overlap time to show; a
// service that queues passes with any timing.
TEST(ZImageServiceTest, OverlappingRequestsRunOneAfterTheOther) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    f.script->hold = true;
    GeneratedImage first, second;
    // The result is written on this thread and read only after join, which makes the write visible
    // to the test.
    std::thread a([&] { first = f.service.generate(parameters("first"), false); });
    FakePipeline::waitForEntry();
    std::thread b([&] { second = f.service.generate(parameters("second"), false); });
    // Give the second request the chance to (wrongly) enter the pipeline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Opens the gate for good: the first request finishes, and the second then enters and passes
    // without waiting.
    FakePipeline::release();
    a.join();
    b.join();
    EXPECT_EQ(FakePipeline::mostActive, 1);
    EXPECT_EQ(f.pipelinesMade, 1);
    // Each caller must get the image of its own prompt, which shows that queued requests do not
    // mix up their results.
    EXPECT_EQ(std::string(first.imageData.begin(), first.imageData.end()), "first");
    EXPECT_EQ(std::string(second.imageData.begin(), second.imageData.end()), "second");
    EXPECT_NE(first.id, second.id);
}

TEST(ZImageServiceTest, CacheDeletionWaitsForRunningGeneration) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    f.script->hold = true;
    // Atomic because the generating thread writes it inside the pipeline.
    std::atomic<bool> modelPresentAtEnd = false;
    // The fake calls this after the gate has opened and while the generation is still running, so
    // a deletion that had not waited would already have removed the model. The cache query runs
    // inside a generation here, so it must not wait for that generation to end.
    FakePipeline::whileHeld = [&] { modelPresentAtEnd = f.service.isModelCached(ModelVariant::quantized8bit); };
    std::thread generation([&] { f.service.generate(parameters(), false); });
    FakePipeline::waitForEntry();
    std::thread deletion([&] { f.service.deleteModelCache(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FakePipeline::release();
    generation.join();
    deletion.join();
    EXPECT_TRUE(modelPresentAtEnd);
    // Read after both threads have joined: the deletion was only postponed, not dropped.
    EXPECT_TRUE(f.service.getCachedModelVariants().empty());
}

// Gives each file its own size, so the expected total shows which files were counted, then deletes
// and checks what is gone and what stays.
TEST(ZImageServiceTest, CacheQueriesSizeAndDeletion) {
    HfHomeCache env;
    Fixture f;
    const auto root = env.root();
    EXPECT_EQ(f.service.getModelCachePath(), root);

    // Hub layout of the 8-bit Turbo model: snapshot files are links into blobs.
    const auto turbo8 = root / "models--velko--Z-Image-Turbo-8bit";
    writeText(turbo8 / "blobs/aaa", std::string(100, 'w'));
    writeText(turbo8 / "blobs/bbb", std::string(10, 'c'));
    // Holds the forty-character revision and therefore adds 40 bytes to the size.
    writeText(turbo8 / "refs/main", kRevision);
    writeText(turbo8 / ".no_exist" / kRevision / "x.json", std::string(7, 'n'));
    fs::create_directories(turbo8 / "snapshots" / kRevision / "transformer");
    // A relative link is resolved from the folder it lies in: up through transformer, the revision
    // and snapshots to the model folder, hence three steps up. config.json lies one level higher
    // and needs two.
    fs::create_symlink("../../../blobs/aaa", turbo8 / "snapshots" / kRevision / "transformer/w.safetensors");
    fs::create_symlink("../../blobs/bbb", turbo8 / "snapshots" / kRevision / "config.json");
    // Legacy layout of the base model, with a hidden file.
    writeText(root / "models/Tongyi-MAI/Z-Image/vae/w.safetensors", std::string(50, 'v'));
    writeText(root / "models/Tongyi-MAI/Z-Image/.cache.lock", std::string(1000, 'h'));
    // Not cached: snapshots without weights, a legacy folder of JSON, an empty snapshots folder.
    writeText(root / "models--Tongyi-MAI--Z-Image-Turbo/snapshots/r/config.json", std::string(5, 'j'));
    writeText(root / "models/velko/Z-Image-8bit/config.json", std::string(3, 'j'));
    // The older control network in the legacy layout counts for the size only.
    writeText(root / "models/alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.0/c.safetensors", std::string(20, 'c'));
    // What a download of the 8-bit Turbo model left when its process was killed
    // counts and goes; the folder of a download still running elsewhere does not.
    const auto leftover = root / "models/velko/.Z-Image-Turbo-8bit.incomplete-123";
    writeText(leftover / "transformer/part.safetensors", std::string(60, 'p'));
    const auto running = root / "models/velko/.Z-Image-Turbo-8bit.incomplete-456";
    writeText(running / "part.safetensors", std::string(9, 'r'));
    // The lock belongs to this open descriptor, so even the same process conflicts with it when it
    // opens the folder anew. That lets the test act as another program that is still downloading.
    int runningLock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(runningLock, LOCK_EX), 0);
    // The current control network and a style stay untouched; what a stopped
    // download of the control network kept counts and goes.
    env.cacheRepo(ControlImageConfig::quantized8bitControlnetWeights);
    const auto controlLeftover = root / "models/alibaba-pai/.Z-Image-Turbo-Fun-Controlnet-Union-2.1.incomplete-789";
    writeText(controlLeftover / "a.safetensors", std::string(7, 'k'));
    env.cacheRepo("someone/style");

    // The Turbo model with only config.json and the base 8-bit model with only JSON are missing
    // from the list, since a variant counts as cached only when weights are present.
    EXPECT_EQ(f.service.getCachedModelVariants(),
              (std::vector<ModelVariant>{ModelVariant::quantized8bit, ModelVariant::baseFull}));
    // The question without an argument is stricter than the ones below: neither the cached 8-bit
    // network nor the older one in the legacy layout satisfies it, although each is found when
    // asked for by its id.
    EXPECT_FALSE(f.service.isControlNetCached());
    EXPECT_TRUE(f.service.isControlNetCached(ControlImageConfig::quantized8bitControlnetWeights));
    EXPECT_TRUE(f.service.isControlNetCached(ControlImageConfig::legacyControlnetWeights));
    // 100 and 10 for the blobs, 40 for refs/main, 50 for the legacy base weights, 5 and 3 for the
    // JSON files, 20 for the older control network, 60 and 7 for the leftovers: 295 in all. Left
    // out are the links, which would count the blobs twice, the 7 bytes under .no_exist, the
    // hidden 1000-byte file, the 9 bytes of the locked download, the current control network and
    // the style.
    EXPECT_EQ(f.service.getModelCacheSize(), 100 + 10 + 40 + 50 + 5 + 3 + 20 + 60 + 7);

    f.service.deleteModelCache();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(controlLeftover));
    EXPECT_TRUE(fs::exists(running / "part.safetensors"));
    ::close(runningLock);
    // The deletion spared this folder while it was locked. With its lock gone it would count as a
    // leftover, so the test removes it before expecting a size of zero.
    fs::remove_all(running);
    for (const char* gone :
         {"models--velko--Z-Image-Turbo-8bit", "models--Tongyi-MAI--Z-Image-Turbo", "models/Tongyi-MAI/Z-Image",
          "models/velko/Z-Image-8bit", "models/alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.0"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    EXPECT_TRUE(fs::exists(env.snapshot(ControlImageConfig::quantized8bitControlnetWeights)));
    EXPECT_TRUE(fs::exists(env.snapshot("someone/style")));
    // Only the model's own folder goes; the owner's folder above it stays even when empty.
    EXPECT_TRUE(fs::exists(root / "models/Tongyi-MAI"));
    // A hub folder is logged under its full folder name, a legacy one only under its last part,
    // "Z-Image".
    EXPECT_TRUE(f.log.contains("Deleted model cache: models--velko--Z-Image-Turbo-8bit"));
    EXPECT_TRUE(f.log.contains("Deleted model cache: Z-Image"));
    // Zero although the control network and the style are still there, since neither belongs to
    // the measured size.
    EXPECT_EQ(f.service.getModelCacheSize(), 0);
    // Deleting with nothing left to delete is not an error.
    EXPECT_NO_THROW(f.service.deleteModelCache());

    // The older control network counts once it is in the hub layout.
    env.cacheRepo(ControlImageConfig::legacyQuantized8bitControlnetWeights);
    EXPECT_TRUE(f.service.isControlNetCached());
}

TEST(ZImageServiceTest, ADeletionThatCannotRemoveAFolderRemovesTheOthersAndNamesIt) {
    HfHomeCache env;
    env.cacheAllModels();
    Fixture f;
    const auto root = env.root();
    // An immutable file stands in for whatever keeps a folder (root ignores permissions).
    const auto stuck = root / "models--Tongyi-MAI--Z-Image-Turbo" / "stuck";
    writeText(stuck, "s");
    const int fd = ::open(stuck.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Setting flags replaces the whole set, so the current ones are read first and only the
    // immutable bit is added. If the read fails, the set call below is not tried.
    bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    immutable = immutable && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    // Not every file system and account may set this flag; without it nothing would hold the
    // folder, so the test is skipped.
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "no immutable files here";
    }
    try {
        f.service.deleteModelCache();
        ADD_FAILURE() << "reported as done";
    } catch (const quorvane::Error& e) {
        // Only the beginning is compared, because the reason in parentheses comes from the system
        // and may vary.
        EXPECT_TRUE(e.description().starts_with(
            "Some downloaded models could not be deleted: models--Tongyi-MAI--Z-Image-Turbo ("))
            << e.description();
    }
    // The file has to become removable again, or the temporary folder could not be cleaned up
    // after the test.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    // Every other model went all the same.
    for (ModelVariant variant : {ModelVariant::quantized8bit, ModelVariant::baseFull,
                                 ModelVariant::baseQuantized8bit})
        EXPECT_FALSE(f.service.isModelCached(variant)) << variant.rawValue();
    EXPECT_TRUE(fs::exists(stuck));
}

TEST(ZImageServiceTest, CacheLimitAndTransformerUnload) {
    Fixture f;
    f.service.setCacheLimit(2048);
    // Setting a limit returns the previous one, which is how the value is read back; the limit is
    // 0 afterwards. The product is 2147483648, one more than a signed 32-bit integer can hold,
    // hence the unsigned factors.
    EXPECT_EQ(mlx::core::set_cache_limit(0), 2048u * 1048576u);
    EXPECT_TRUE(f.log.contains("Buffer cache limit set to 2048MB"));
    // No generation runs in this test, so the pipeline comes into being without one, and the
    // second unload goes to the same pipeline instead of a new one.
    f.service.unloadTransformerForMemoryOptimization();
    f.service.unloadTransformerForMemoryOptimization();
    EXPECT_EQ(f.pipelinesMade, 1);
    EXPECT_EQ(f.pipeline->unloads, 2);
    EXPECT_TRUE(f.log.contains("Transformer offloaded for memory optimization"));
}

TEST(ZImageServiceTest, GeneratesWithTheRealPipelineOnATinySnapshot) {
    HfHomeCache env;
    const auto snapshot = env.snapshot(ModelVariant(ModelVariant::quantized8bit).rawValue());
    quorvane::testing::writeTinyModel(snapshot, quorvane::testing::tinyControlConfigs());
    // Built without a factory, so the service makes its real pipeline, which reads the tiny model
    // from the snapshot folder as if it had been downloaded.
    ZImageService service(kit::log::Logger("quorvane.zimage"));
    auto request = tinyRequest();
    try {
        auto image = service.generate(request, true);
        QImage png;
        // Decoding proves that the bytes are a real PNG, which the fake's output cannot show.
        // Fatal on failure, since the size checks need a loaded image.
        ASSERT_TRUE(png.loadFromData(image.imageData.data(), static_cast<int>(image.imageData.size()), "PNG"));
        EXPECT_EQ(png.width(), 64);
        EXPECT_EQ(png.height(), 80);
    } catch (const ZImageServiceError& error) {
        FAIL() << error.description();
    }

    // A stop requested through the service reaches the real pipeline's denoising loop.
    std::stop_source stop;
    // Requested before the call, so the token arrives already stopped and the outcome does not
    // depend on timing.
    stop.request_stop();
    try {
        service.generate(request, true, {}, stop.get_token());
        ADD_FAILURE() << "a stopped request produced an image";
    } catch (const ZImageServiceError& error) {
        EXPECT_EQ(error.description(), "Generation failed: cancelled");
    }
}

// A damaged or differently saved snapshot: the error names the component and the
// file it read or looked for.
TEST(ZImageServiceTest, ASnapshotLaidOutOtherwiseNamesTheFileAtFault) {
    namespace files = zimage::ZImageFiles;
    // Each case gets a complete, working tiny model and damages one thing in it, so the error can
    // only come from that change.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string description;
    } cases[] = {
        {"text encoder configuration without rope_theta",
         [](const fs::path& snapshot) {
             // Writes the configuration files again with one key missing; the weights stay as they
             // were.
             auto configs = quorvane::testing::tinyControlConfigs();
             configs.textEncoder.erase("rope_theta");
             configs.write(snapshot);
         },
         "Generation failed: text_encoder/config.json: missing key 'rope_theta'"},
        {"transformer kept in one file without an index",
         [](const fs::path& snapshot) {
             std::map<std::string, mlx::core::array> all;
             for (const auto& shard : files::transformerWeights) {
                 // A shard's tensors are taken into the map before its file is removed. Merging
                 // keeps an entry that is already present, so no name is overwritten by a later
                 // shard.
                 all.merge(zimage::SafeTensorsReader(snapshot / shard).loadAllTensors());
                 fs::remove(snapshot / shard);
             }
             // Without the index and the numbered shards only the single file is left. It holds
             // the same tensors, yet the expected error lists the three numbered names, so that
             // file is not accepted in their place.
             fs::remove(snapshot / files::transformerIndex);
             quorvane::testing::writeSafeTensors(snapshot / "transformer/diffusion_pytorch_model.safetensors", all);
         },
         "Generation failed: transformer: weight files not found: diffusion_pytorch_model-00001-of-00003.safetensors, "
         "diffusion_pytorch_model-00002-of-00003.safetensors, diffusion_pytorch_model-00003-of-00003.safetensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache for each case, so the damage done by one cannot reach the next.
        HfHomeCache env;
        const auto snapshot = env.snapshot(ModelVariant(ModelVariant::quantized8bit).rawValue());
        quorvane::testing::writeTinyModel(snapshot, quorvane::testing::tinyControlConfigs());
        c.spoil(snapshot);
        ZImageService service(kit::log::Logger("quorvane.zimage"));
        try {
            service.generate(tinyRequest(), true);
            ADD_FAILURE() << "generated";
        } catch (const ZImageServiceError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

namespace {

TEST(ZImageServiceTest, RequestsOnOtherThreadsReachPartsAnEarlierRequestNeverRan) {
    // Each request may run on another worker thread; the networks kept between
    // requests must not tie pending work to the thread that loaded them.
    HfHomeCache env;
    const auto snapshot = env.snapshot(ModelVariant(ModelVariant::quantized8bit).rawValue());
    TempDir extras("quorvane-control");
    const auto files = quorvane::testing::writeTinyControlModel(snapshot, extras.path());
    // Inpainting takes the built-in control network: the same tiny one, cached.
    const auto controlSnapshot = env.snapshot(ControlImageConfig::quantized8bitControlnetWeights);
    // copy_file does not create missing folders, so the snapshot folder has to be there first.
    fs::create_directories(controlSnapshot);
    fs::copy_file(files.controlnet, controlSnapshot / ControlImageConfig::quantized8bitControlnetWeightsFile);
    ZImageService service(kit::log::Logger("quorvane.zimage"));
    auto plain = parameters("a fox");
    plain.width = 64;
    plain.height = 64;
    plain.steps = 1;
    auto guided = plain;
    // The weights are named by a local file, which passes the offline check without a cached
    // repository.
    guided.controlImageConfig = ControlImageConfig(filled(64, 64, Qt::gray), 0.75f, files.controlnet.string(),
                                                   std::nullopt, GuideImageMode::canny);
    auto inpainted = plain;
    inpainted.inpaintingConfig = InpaintingConfig(filled(64, 64, Qt::red), filled(64, 64, Qt::white));
    // The first plain request loads the base networks on one thread, the next two bring in the
    // control network on others, and the last plain one returns to what was kept, again on a new
    // thread.
    for (const auto& request : {plain, guided, inpainted, plain}) {
        std::string failure;
        // Joined at once, so the requests run on different threads but never overlap. An exception
        // that leaves a thread's function ends the whole process, so the service's error is
        // carried out as text and compared after the join.
        std::thread([&] {
            try {
                service.generate(request, true);
            } catch (const ZImageServiceError& error) {
                failure = error.description();
            }
        }).join();
        EXPECT_EQ(failure, "");
    }
}

}  // namespace
