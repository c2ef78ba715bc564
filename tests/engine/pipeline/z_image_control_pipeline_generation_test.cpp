// The control pipeline's generation flow end to end on a tiny model in a
// temporary hub cache: images of the requested size for every kind of
// request, stage order and progress, reuse of model, control network and
// prompt embeddings, the low-memory path, cancellation, the file ending, the
// control layers' memory across requests on other threads, and what a request
// leaves for the next one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/pipeline/z_image_control_generation_request.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/quantization/z_image_quantizer.h"
#include "engine/util/bitmap.h"
#include "kit/base/cancellation.h"
#include "kit/log/logger.h"
#include "kit/tokenizers/error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_control_snapshot.h"
#include "tests/support/tiny_control_transformer.h"

using namespace zimage;
namespace mx = mlx::core;
using quorvane::testing::TempDir;
using quorvane::testing::TinyControlFiles;
using quorvane::testing::isControlNetworkPath;

namespace {

// Requests that leave the model unset resolve to this ID, and the fixture stores the tiny model
// under it in the cache. One expected log line spells the ID out, so a change here must reach that
// line too.
const std::string defaultModel = "Tongyi-MAI/Z-Image-Turbo";

// gtest makes a new fixture object for each test, so pipeline, reports and capture start out
// empty, while the model files are written once for the suite and shared through the static
// pointers. Tests must therefore leave those files as they are; the ones that need broken or
// altered weights write copies into folders of their own.
class ControlGenerationTest : public ::testing::Test {
protected:
    // HF_HUB_CACHE has to point at the temporary cache before a pipeline resolves the default
    // model. The control network and the style go to a separate extras folder, because requests
    // name them by path.
    static void SetUpTestSuite() {
        root = new TempDir("control-generation");
        auto cache = root->path() / "hub";
        setenv("HF_HUB_CACHE", cache.c_str(), 1);
        files = new TinyControlFiles(quorvane::testing::writeTinyControlModel(
            quorvane::testing::hubCacheSnapshotFolder(cache, defaultModel), root->path() / "extras"));
    }
    // The variable is unset so that suites run later in the same process do not look for models in
    // this suite's folder.
    static void TearDownTestSuite() {
        delete files;
        delete root;
        unsetenv("HF_HUB_CACHE");
    }

    /// A 64 × 64, 2-step request for the default model with its progress recorded.
    ZImageControlGenerationRequest request() {
        ZImageControlGenerationRequest r;
        r.prompt = "a red fox";
        r.width = 64;
        r.height = 64;
        r.steps = 2;
        // A scale of 1 means no guidance, so no negative prompt needs encoding; the guidance test
        // further down relies on this default.
        r.guidanceScale = 1.0f;
        r.seed = 42;
        r.maxSequenceLength = 64;
        r.controlContextScale = 0.75f;
        // The callback holds the fixture's this pointer, so a request must not outlive its test.
        // Pipelines created inside a test report into the same vector unless the callback is
        // replaced.
        r.progressCallback = [this](const ControlProgress& progress) { reports.push_back(progress); };
        return r;
    }

    // Keeps order and repeats but drops the step numbers: a finished two-step request lists
    // Denoising twice before Decoding.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& report : reports) out.push_back(report.stage);
        return out;
    }

    // Three bytes per pixel with one value throughout, except that the first channel is 255 in the
    // left half of the top row.
    static std::shared_ptr<const Bitmap> bitmap(int width, int height, uint8_t value) {
        Bitmap image{width, height, 3, std::vector<uint8_t>(size_t(width * height * 3), value)};
        for (int x = 0; x < width / 2; ++x) image.bytes[size_t(x * 3)] = 255;  // something to see in the first row
        return std::make_shared<const Bitmap>(std::move(image));
    }

    static Bitmap decoded(const std::vector<uint8_t>& png) { return Bitmap::decode(png); }

    // The last argument tells the pipeline how much memory is available. A fixed 8 GiB keeps the
    // low-memory path out of these tests on a small machine. The uint64_t is needed because 8 <<
    // 30 does not fit in an int.
    ZImageControlPipeline pipeline{kit::log::Logger("quorvane.zimage"), nullptr, [] { return uint64_t(8) << 30; }};
    std::vector<ControlProgress> reports;
    kit::log::LogCapture capture;

    static TempDir* root;
    static TinyControlFiles* files;
};

TempDir* ControlGenerationTest::root = nullptr;
TinyControlFiles* ControlGenerationTest::files = nullptr;

// One pipeline serves the cases in turn, so a request after the first also runs on whatever the
// one before it left loaded.
TEST_F(ControlGenerationTest, EveryKindOfRequestGivesAnImageOfTheRequestedSize) {
    struct Case {
        std::string name;
        std::function<void(ZImageControlGenerationRequest&)> set;
    };
    // The guide image is 80 × 48 for a 64 × 64 request, so it has to be fitted to the size. The
    // last case asks for 48 × 80, where a swap of width and height would show.
    std::vector<Case> cases = {
        {"plain text", [](auto&) {}},
        {"guide image", [](auto& r) { r.controlImageCG = bitmap(80, 48, 128); }},
        {"inpainting with a mask",
         [](auto& r) {
             r.inpaintImageCG = bitmap(64, 64, 90);
             r.maskImageCG = bitmap(64, 64, 0);
         }},
        {"style", [](auto& r) { r.lora = LoRAConfiguration::local(files->lora, 0.8f); }},
        {"guidance with control network",
         [](auto& r) {
             r.controlnetWeights = files->controlnet.string();
             r.guidanceScale = 3.0f;
             r.width = 48;
             r.height = 80;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request();
        c.set(r);
        auto image = decoded(pipeline.generateToMemory(r));
        EXPECT_EQ(image.width, r.width);
        EXPECT_EQ(image.height, r.height);
    }
    // This line stems from the inpainting case, which sets an image and a mask but no guide image.
    EXPECT_TRUE(capture.contains("Building control context (control=false, inpaint=true, mask=true)..."));
}

// Weights that do not fill a network must fail the request with an error naming the component,
// leave no output file and leave nothing behind that a repeat would take for a loaded model.
TEST_F(ControlGenerationTest, WeightsThatMissTheNetworkFailTheRequestNamingIt) {
    using quorvane::testing::WeightsFault;
    struct Case {
        WeightsFault fault;
        std::string component;
        std::string loadLine;  // what the second request loads again
    };
    const auto sound = quorvane::testing::hubCacheSnapshotFolder(root->path() / "hub", defaultModel);
    for (const auto& c : {Case{WeightsFault::transformerShardRenamed, "transformer", "Loading model "},
                          Case{WeightsFault::textEncoderKeysUnprefixed, "text encoder", "Loading text encoder..."},
                          Case{WeightsFault::vaeFileEmpty, "VAE", "Loading model "}}) {
        SCOPED_TRACE(c.component);
        TempDir dir("control-broken-weights");
        // The fault goes into a copy, because the snapshot in the cache is shared by the other
        // tests and is used again below as the sound model.
        std::filesystem::copy(sound, dir / "model", std::filesystem::copy_options::recursive);
        quorvane::testing::breakWeights(dir / "model", c.fault);
        auto r = request();
        r.model = (dir / "model").string();
        r.outputPath = dir / "out.png";

        // Hides the fixture's pipeline, so each fault meets an empty one. The sound request after
        // the loop runs on this same pipeline and shows that it recovers from the failures.
        ZImageControlPipeline pipeline(kit::log::Logger("quorvane.zimage"), nullptr, [] { return uint64_t(8) << 30; });
        for (int attempt = 0; attempt < 2; ++attempt) {  // nothing half-loaded is kept: the second request loads again
            kit::log::LogCapture attemptCapture;
            quorvane::testing::expectIncompleteWeights([&] { pipeline.generate(r); }, c.component);
            // Two cases log the model's path, which is known only at this point, so it is appended
            // to the prefix; the text encoder's line is already complete. A capture per attempt
            // keeps the first attempt's line from satisfying the second.
            EXPECT_TRUE(attemptCapture.contains(c.loadLine + (c.loadLine == "Loading model " ? *r.model + "..." : "")));
            EXPECT_FALSE(std::filesystem::exists(*r.outputPath));
        }
        // request() leaves the model unset, so this loads the default model and not the broken
        // copy.
        EXPECT_FALSE(decoded(pipeline.generateToMemory(request())).bytes.empty());  // a sound model still loads
    }
}

// An incomplete control network must be refused even though the rest of its tensors fit, and the
// failed load must not be remembered, or the second request would run with a block that has no
// weights.
TEST_F(ControlGenerationTest, ControlNetworkWeightsMissingABlockFailTheRequestAndAreNotKept) {
    TempDir dir("control-network-partial");
    std::map<std::string, mx::array> partial;
    // The dot after the 3 limits the prefix to block 3; without it, a name such as
    // control_layers.30 would match as well.
    for (auto& [name, tensor] : mx::load_safetensors(files->controlnet.string()).first)
        if (!name.starts_with("control_layers.3.")) partial.emplace(name, tensor);
    const auto file = dir / "partial.safetensors";
    quorvane::testing::writeSafeTensors(file, partial);

    auto r = request();
    r.controlnetWeights = file.string();
    for (int attempt = 0; attempt < 2; ++attempt) {  // not recorded as loaded: the second request loads again
        kit::log::LogCapture attemptCapture;
        quorvane::testing::expectIncompleteWeights([&] { pipeline.generateToMemory(r); }, "control network");
        EXPECT_TRUE(attemptCapture.contains("Loading controlnet weights from " + file.string() + "..."));
    }
    // The complete weights then load and run.
    r.controlnetWeights = files->controlnet.string();
    r.controlImageCG = bitmap(64, 64, 128);
    EXPECT_EQ(decoded(pipeline.generateToMemory(r)).width, 64);
}

TEST_F(ControlGenerationTest, APromptTheTokenizerCannotReadSaysSoInsteadOfBlamingTheModel) {
    auto r = request();
    // A run of 200,000 spaces is more than the tokenizer accepts. Its own exception type has to
    // reach the caller unchanged; turned into a weights error, it would send the user looking at
    // the model files.
    r.prompt = std::string(200'000, ' ') + "a fox";
    EXPECT_THROW(pipeline.generateToMemory(r), kit::tokenizers::UnreadableTextError);
}

// PNG bytes from two separate pipelines are compared, so the noise may depend on the seed but not
// on the instance. The request with seed 43 reuses the first one's model and prompt embeddings,
// which leaves the seed as the only difference.
TEST_F(ControlGenerationTest, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
    auto first = pipeline.generateToMemory(request());
    ZImageControlPipeline other(kit::log::Logger("quorvane.zimage"));
    EXPECT_EQ(other.generateToMemory(request()), first);
    auto r = request();
    r.seed = 43;
    EXPECT_NE(pipeline.generateToMemory(r), first);
}

TEST_F(ControlGenerationTest, SizesWithOddLatentSidesComeOutAtExactlyThatSize) {
    // 1000 and 72 pixels are 125 and 9 latents: odd on both sides, with a guide image.
    auto r = request();
    // Neither side is a multiple of 16 (1000 = 62 × 16 + 8, 72 = 4 × 16 + 8), yet the request must
    // be neither refused nor rounded to a neighbour such as 1008 × 80.
    r.width = 1000;
    r.height = 72;
    r.steps = 1;
    r.controlImageCG = bitmap(100, 100, 200);
    auto image = decoded(pipeline.generateToMemory(r));
    EXPECT_EQ(image.width, 1000);
    EXPECT_EQ(image.height, 72);
}

// The first request fixes the complete list of reports, the second shows which stages a repeat
// skips, and the third shows that dropping the control network from the request removes it from
// the pipeline.
TEST_F(ControlGenerationTest, FourStepsReportInOrderAndARepeatReusesEverything) {
    auto r = request();
    r.steps = 4;
    r.controlnetWeights = files->controlnet.string();
    pipeline.generateToMemory(r);

    // The numbers are step index, step count and fraction. A Denoising report comes as its step
    // begins, so the index runs from 0 to 3 and the fraction is index / 4; the completed 4 of 4
    // arrives with Decoding. The loading stages carry zeros.
    std::vector<ControlProgress> expected = {
        {"Loading ControlNet", 0, 0, 0.0, std::nullopt}, {"Loading text encoder", 0, 0, 0.0, std::nullopt},
        {"Denoising", 0, 4, 0.0, std::nullopt},          {"Denoising", 1, 4, 0.25, std::nullopt},
        {"Denoising", 2, 4, 0.5, std::nullopt},          {"Denoising", 3, 4, 0.75, std::nullopt},
        {"Decoding", 4, 4, 1.0, std::nullopt},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_TRUE(capture.contains("Loading model " + defaultModel + "..."));
    EXPECT_TRUE(capture.contains("Running 4 denoising steps with control_context_scale=0.75..."));

    reports.clear();
    pipeline.generateToMemory(r);
    // Skipping two entries drops the loading stages: the control network and the prompt embeddings
    // are still held, so the repeat opens with Denoising.
    EXPECT_EQ(reports, std::vector<ControlProgress>(expected.begin() + 2, expected.end()));
    for (const auto* line : {"Reusing cached model Tongyi-MAI/Z-Image-Turbo", "Reusing cached controlnet weights",
                             "Reusing cached prompt embeddings"})
        EXPECT_TRUE(capture.contains(line)) << line;

    // Without control-network weights the loaded ones are cleared.
    r.controlnetWeights.reset();
    pipeline.generateToMemory(r);
    EXPECT_TRUE(capture.contains("Controlnet weights cleared"));
}

// With 0 bytes reported as available, the transformer has to make room before the prompt is
// enhanced. The control network's parameters sit inside the transformer, so unloading it loses
// them, and the reload has to bring back the control weights as well as the base model.
TEST_F(ControlGenerationTest, LowMemoryEnhancementUnloadsAndRestoresTheTransformer) {
    ZImageControlPipeline lowMemory(kit::log::Logger("quorvane.zimage"), nullptr, [] { return uint64_t(0); });
    auto r = request();
    r.controlnetWeights = files->controlnet.string();
    r.lora = LoRAConfiguration::local(files->lora, 0.5f);
    r.enhancePrompt = true;
    r.enhanceMaxTokens = 3;
    lowMemory.generateToMemory(r);

    auto seen = stages();
    // Just the first three stages are compared as a sequence; the later ones are covered by the
    // count of control network loads and by the log lines.
    std::vector<std::string> head(seen.begin(), seen.begin() + 3);
    EXPECT_EQ(head, (std::vector<std::string>{"Loading ControlNet", "Loading text encoder", "Enhancing prompt"}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Loading ControlNet"), 2);  // loaded, then reloaded
    for (const auto* line : {"Low memory (0MB available), offloading transformer before enhancement...",
                             "Transformer unloaded for memory optimization",
                             "Reloading transformer after prompt encoding...", "Reloading controlnet weights..."})
        EXPECT_TRUE(capture.contains(line)) << line;
    // The style was requested before the transformer was dropped, so the pipeline must still
    // report one as loaded after the reload.
    EXPECT_TRUE(lowMemory.hasLoRALoaded());
}

// Cancels at three moments: during step 1 of 4, during the last step, and before the request
// starts. After the first cancel a repeat must find the prompt embeddings still cached, since
// encoding had finished by then.
TEST_F(ControlGenerationTest, CancellingEndsTheStepUnderWayAndKeepsThePromptCache) {
    std::stop_source stop;
    auto r = request();
    r.steps = 4;
    r.cancellation = stop.get_token();
    r.progressCallback = [&](const ControlProgress& progress) {
        reports.push_back(progress);
        // The report comes as step 1 begins, so the stop arrives with that step under way. The
        // missing third Denoising report shows that step 2 did not start.
        if (progress.stage == "Denoising" && progress.stepIndex == 1) stop.request_stop();
    };
    EXPECT_THROW(pipeline.generateToMemory(r), kit::CancellationError);
    EXPECT_EQ(stages(), (std::vector<std::string>{"Loading text encoder", "Denoising", "Denoising"}));

    reports.clear();
    // A default token can never be stopped, which detaches the request from the spent source; the
    // callback is replaced as well, because the old one would go on signalling that source.
    r.cancellation = {};
    r.progressCallback = [this](const ControlProgress& progress) { reports.push_back(progress); };
    pipeline.generateToMemory(r);
    EXPECT_EQ(stages().front(), "Denoising");
    EXPECT_TRUE(capture.contains("Reusing cached prompt embeddings"));

    // A stop within the last step ends it between its blocks: nothing is decoded.
    reports.clear();
    std::stop_source last;
    r.cancellation = last.get_token();
    r.progressCallback = [&](const ControlProgress& progress) {
        reports.push_back(progress);
        // steps − 1 = 3 is the last step, so no later step is left whose start could notice the
        // stop. It has to be noticed within the step or before decoding.
        if (progress.stage == "Denoising" && progress.stepIndex == r.steps - 1) last.request_stop();
    };
    EXPECT_THROW(pipeline.generateToMemory(r), kit::CancellationError);
    EXPECT_EQ(stages().back(), "Denoising");

    // Cancelled before it starts: it stops before its first stage.
    reports.clear();
    std::stop_source early;
    early.request_stop();
    r = request();
    // With a prompt that is not cached, loading the text encoder would be the first report. An
    // empty list therefore shows that the stop was noticed before that stage.
    r.prompt = "a grey owl";
    r.cancellation = early.get_token();
    EXPECT_THROW(pipeline.generateToMemory(r), kit::CancellationError);
    EXPECT_TRUE(stages().empty());
}

// A cancel in the prompt stage ends the request once the text encoder's work in
// progress returns, without reading a weight of a later stage: a model this
// request loaded is dropped unread (and loaded again by the next request), one
// that earlier requests read stays.
TEST_F(ControlGenerationTest, CancellingInThePromptStageReadsNoLaterWeights) {
    ZImageControlPipeline fresh{kit::log::Logger("quorvane.zimage"), nullptr, [] { return uint64_t(8) << 30; }};
    std::stop_source stop;
    auto r = request();
    r.prompt = "a heron in the reeds";
    r.cancellation = stop.get_token();
    r.progressCallback = [&](const ControlProgress& progress) {
        reports.push_back(progress);
        if (progress.stage == "Loading text encoder") stop.request_stop();
    };
    EXPECT_THROW(fresh.generateToMemory(r), kit::CancellationError);
    EXPECT_EQ(stages(), (std::vector<std::string>{"Loading text encoder"}));
    // Held by reference, so the checks after the later requests see the pipeline as those requests
    // leave it.
    auto& state = fresh.stateForTesting();
    EXPECT_FALSE(state.transformer) << "the transformer was never read";
    EXPECT_FALSE(state.vae);
    EXPECT_FALSE(state.loadedModelId);
    // No embedding may be kept from the cancelled request, so the retry has to encode the same
    // prompt again; its first stage confirms this.
    EXPECT_FALSE(state.cachedPromptEmbedding);

    reports.clear();
    r.cancellation = {};
    r.progressCallback = [this](const ControlProgress& progress) { reports.push_back(progress); };
    EXPECT_EQ(decoded(fresh.generateToMemory(r)).width, 64) << "the next request loads the model again";
    EXPECT_EQ(stages().front(), "Loading text encoder");

    // Networks an earlier request read are kept.
    std::stop_source again;
    // Another prompt is needed to reach the text encoder at all: with the earlier one, the cached
    // embeddings would skip the stage and the stop would not be requested.
    r.prompt = "a heron at dusk";
    r.cancellation = again.get_token();
    r.progressCallback = [&](const ControlProgress& progress) {
        if (progress.stage == "Loading text encoder") again.request_stop();
    };
    EXPECT_THROW(fresh.generateToMemory(r), kit::CancellationError);
    // The cancel is the same as before but the outcome differs, because the request in between ran
    // to the end and read these networks. Dropping them here would cost the next request a full
    // load.
    EXPECT_TRUE(state.transformer);
    EXPECT_TRUE(state.vae);
    EXPECT_TRUE(state.loadedModelId);
}

// A missing output path is noticed late: the stages run through to Decoding and then the call
// fails. Code that moves the check to the front changes what callers see and breaks the stage
// assertion.
TEST_F(ControlGenerationTest, WritingToAFileNeedsAnOutputPathOnlyAfterDenoising) {
    auto r = request();
    try {
        pipeline.generate(r);
        FAIL() << "expected outputPathRequired";
    } catch (const ControlPipelineError& error) {
        EXPECT_EQ(error.kind(), ControlPipelineError::Kind::outputPathRequired);
    }
    EXPECT_EQ(stages().back(), "Decoding");

    r.outputPath = root->path() / "out.png";
    EXPECT_EQ(pipeline.generate(r), *r.outputPath);
    std::ifstream in(*r.outputPath, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decoded(png).width, 64);
    EXPECT_TRUE(capture.contains("Wrote image to " + r.outputPath->string()));
}

// Follows the transformer's parameters through a failed, a plain, a guided, another plain and
// another guided request. Outside the guided ones the control layers may hold one element per
// parameter, and after each checked request nothing may be left unevaluated.
TEST_F(ControlGenerationTest, ControlLayersHoldMemoryOnlyWhileTheirWeightsAreLoaded) {
    // Each request on a thread of its own, as the application's workers run them.
    auto generateOnAnotherThread = [this](const ZImageControlGenerationRequest& r) {
        // An exception that leaves a std::thread's function ends the process, so it is caught
        // inside and handed back as text, where an empty string means success. join() comes before
        // the return, so the worker has finished writing the text when it is read.
        std::string failure;
        std::thread([&] {
            try {
                pipeline.generateToMemory(r);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }).join();
        return failure;
    };
    // The transformer's parameters in the control network (or outside it) that
    // hold pending work or whose buffer does not hold `elements` of them.
    auto notHolding = [this](bool control, const std::function<size_t(const mx::array&)>& elements) {
        // size() counts the elements of the shape, data_size() those in the buffer: an 8 × 8
        // parameter broadcast from one value has 64 and 1. is_available() is false while the value
        // is still an unevaluated graph. Paths that break the rule are collected, so a failure
        // prints their names.
        std::vector<std::string> out;
        for (const auto& [path, parameter] : pipeline.stateForTesting().transformer->parameters())
            if (isControlNetworkPath(path) == control &&
                (!parameter.is_available() || parameter.data_size() != elements(parameter)))
                out.push_back(path);
        return out;
    };
    // The expected buffer size for a placeholder; the function after it gives the size for real
    // weights.
    const auto one = [](const mx::array&) { return size_t(1); };
    const auto all = [](const mx::array& parameter) { return parameter.size(); };
    const std::vector<std::string> none;

    auto plain = request();
    auto guided = request();
    guided.controlnetWeights = files->controlnet.string();
    guided.controlImageCG = bitmap(64, 64, 128);

    // A request that fails after loading the model (its style adapter is missing)
    // leaves the model it keeps with no pending work either.
    auto failing = request();
    failing.lora = LoRAConfiguration::local(root->path() / "missing.safetensors", 1.0f);
    // The failure is required here, since the point is the state it leaves. The plain request that
    // follows runs on the kept model, so leftovers of the failed one would show in its checks.
    EXPECT_NE(generateOnAnotherThread(failing), "");

    // ASSERT and not EXPECT, because notHolding dereferences the transformer, which may be null if
    // this request failed.
    ASSERT_EQ(generateOnAnotherThread(plain), "");
    EXPECT_EQ(notHolding(true, one), none) << "never loaded: one element each, evaluated";
    EXPECT_EQ(notHolding(false, all), none) << "the base weights, evaluated";

    EXPECT_EQ(generateOnAnotherThread(guided), "");
    // The parameters that held one element before must now have full buffers, so loading has to
    // replace the placeholders and evaluate the result within the request.
    EXPECT_EQ(notHolding(true, all), none) << "the control network's weights, evaluated";

    EXPECT_EQ(generateOnAnotherThread(plain), "");
    EXPECT_TRUE(capture.contains("Controlnet weights cleared"));
    EXPECT_EQ(notHolding(true, one), none) << "cleared: the memory is given back";
    // Loading must work a second time from the placeholders that clearing put back.
    EXPECT_EQ(generateOnAnotherThread(guided), "") << "loaded again";
}

// An entry cached at scale 1 lacks the negative prompt, so scale 4 with the same prompt has to go
// back to the text encoder. The other direction needs no encoding, because the guided entry
// already contains what an unguided request uses.
TEST_F(ControlGenerationTest, GuidanceAfterAnUnguidedRequestEncodesTheNegativePrompt) {
    auto r = request();
    pipeline.generateToMemory(r);
    r.guidanceScale = 4.0f;
    reports.clear();
    pipeline.generateToMemory(r);
    EXPECT_EQ(stages().front(), "Loading text encoder");

    // The guided entry serves an unguided request.
    r.guidanceScale = 1.0f;
    reports.clear();
    pipeline.generateToMemory(r);
    EXPECT_EQ(stages().front(), "Denoising");
}

}  // namespace

// What one request loads is kept for the next; a next request that names other
// weights, even under the same name or in another form, draws what a pipeline
// that never ran the first one draws.
TEST_F(ControlGenerationTest, TheSecondOfTwoRequestsDrawsWhatAFreshPipelineDraws) {
    TempDir dir("control-second-request");
    // Each tensor whose name holds `part` times `factor`.
    const auto scaled = [](const std::filesystem::path& file, float factor, const std::string& part = "") {
        std::map<std::string, mx::array> out;
        // An empty part is found at position 0 of any name, so the default scales each tensor. The
        // result is cast back to the stored dtype, since multiplying by a float32 factor would
        // widen a half-precision tensor.
        for (auto& [name, tensor] : mx::load_safetensors(file.string()).first)
            out.emplace(name, name.find(part) == std::string::npos
                                  ? tensor
                                  : mx::astype(mx::multiply(tensor, mx::array(factor)), tensor.dtype()));
        return out;
    };
    // A folder with two control networks, and a quantized copy of the first in two forms.
    quorvane::testing::writeSafeTensors(dir / "networks/a.safetensors", scaled(files->controlnet, 1.0f));
    // Same names and shapes as a.safetensors but other values, so a pipeline that remembers just
    // the folder would wrongly reuse the first network.
    quorvane::testing::writeSafeTensors(dir / "networks/b.safetensors", scaled(files->controlnet, -1.5f));
    ZImageQuantizer::quantizeControlnet(files->controlnet, dir / "q8",
                                        ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine));
    // Same source and group size as the 8-bit folder; the bits are what a reused network would get
    // wrong.
    ZImageQuantizer::quantizeControlnet(files->controlnet, dir / "q4",
                                        ZImageQuantizationSpec(32, 4, ZImageQuantizationMode::affine));
    const auto style = dir / "style.safetensors";
    const auto guided = [&](std::string network, std::optional<std::string> file = std::nullopt) {
        auto r = request();
        r.controlImageCG = bitmap(64, 64, 128);
        r.controlnetWeights = std::move(network);
        r.controlnetWeightsFile = std::move(file);
        return r;
    };
    // between runs after the first request and before the second, to change files on disk. Three
    // of the four cases leave it empty.
    struct Case {
        const char* name;
        ZImageControlGenerationRequest first;
        std::function<void()> between;
        ZImageControlGenerationRequest second;
    };
    // This request is used for both halves of the style case, so just the file's content changes.
    // Only the lora_up tensors are negated there: a style adds the product of an up and a down
    // matrix, and negating both would cancel out, as (−U)(−D) = UD.
    auto styled = request();
    styled.lora = LoRAConfiguration::local(style, 1.0f);
    const std::vector<Case> cases = {
        {"another file of the same folder", guided((dir / "networks").string(), "a.safetensors"), [] {},
         guided((dir / "networks").string(), "b.safetensors")},
        {"a style file replaced at its path", styled,
         [&] { quorvane::testing::writeSafeTensors(style, scaled(files->lora, -1.0f, "lora_up")); }, styled},
        {"a quantized network, then a plain one", guided((dir / "q8").string()), [] {},
         guided(files->controlnet.string())},
        {"8-bit, then 4-bit", guided((dir / "q8").string()), [] {}, guided((dir / "q4").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Creates the style file for the first case and restores it for the later ones, since one
        // case overwrites it.
        quorvane::testing::writeSafeTensors(style, scaled(files->lora, 1.0f));
        // A new pipeline per case, so whatever it holds when the second request arrives comes from
        // the first request alone.
        ZImageControlPipeline used(kit::log::Logger("quorvane.zimage"));
        const auto firstImage = used.generateToMemory(c.first);
        c.between();
        const auto secondImage = used.generateToMemory(c.second);
        // Created after between has run, so both pipelines read the same files for the second
        // request and a difference can come only from what the used one kept.
        ZImageControlPipeline fresh(kit::log::Logger("quorvane.zimage"));
        EXPECT_EQ(secondImage, fresh.generateToMemory(c.second));
        EXPECT_NE(secondImage, firstImage);  // the case changes the image at all
    }
}
