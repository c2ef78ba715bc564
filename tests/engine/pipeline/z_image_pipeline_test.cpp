/*
 * Tests the Z-Image pipeline end to end on tiny models written to a temporary hub cache, so that a
 * request runs through loading, text encoding, denoising, decoding and saving without a network.
 * Most checks compare PNG bytes: the same seed and model must repeat an image exactly, and a style
 * or another seed must change it. Progress reports and captured log lines show which parts were
 * loaded, reused or never reached. The fixture writes the two cached models once for the suite and
 * sets the environment again before each test, so a test may redirect the cache. Failing requests
 * are judged by their error kind and by what the pipeline still holds afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stop_token>

#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/pipeline/pipeline_utilities.h"
#include "engine/pipeline/z_image_pipeline.h"
#include "engine/quantization/z_image_quantizer.h"
#include "engine/util/bitmap.h"
#include "engine/util/qwen_image_io.h"
#include "engine/weights/model_resolution.h"
#include "kit/base/cancellation.h"
#include "kit/nn/compute.h"
#include "kit/nn/linear.h"
#include "kit/tokenizers/error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_model.h"

namespace mx = mlx::core;
using namespace zimage;
using quorvane::testing::TempDir;
using Progress = ZImagePipeline::GenerationProgress;
using Stage = Progress::Stage;

namespace {

const std::string turboId = "Tongyi-MAI/Z-Image-Turbo";
const std::string turbo8BitId = "velko/Z-Image-Turbo-8bit";

/// An adapter file of rank 4 for every linear layer of the tiny transformer's
/// main blocks, with pairs large enough to show in an 8-bit image.
std::filesystem::path writeStyleAdapter(const std::filesystem::path& file) {
    // Built only to learn the path and the dimensions of each linear layer; its own weights are
    // never read. Taking them from the tiny configuration keeps the adapter's shapes right when
    // that configuration changes.
    ZImageTransformer2DModel transformer(
        ZImageTransformerConfig::decode(quorvane::testing::tinyModelConfigs().transformer));
    std::map<std::string, mx::array> tensors;
    uint64_t seed = 50;
    for (const auto& [path, module] : transformer.modules()) {
        auto* linear = dynamic_cast<kit::nn::Linear*>(module.get());
        // The cast gives null for modules that are not linear, and linear layers outside the main
        // blocks are passed over, so neither kind gets a pair.
        if (!linear || !path.starts_with("layers.")) continue;
        // Seeds count up from 50, one for each layer, and each is split into two keys. Every
        // matrix thus differs from the others, while the file comes out the same whenever it is
        // written.
        auto keys = mx::random::split(mx::random::key(seed++));
        // The pair multiplies out to the layer's own shape: down takes inputDims to 4 and up takes
        // 4 to outputDims. The shared 4 is the rank that the style test looks for in the log.
        tensors.emplace(path + ".lora_down.weight",
                        mx::random::normal({4, linear->inputDims()}, mx::float32, 0.0f, 0.5f, keys.first));
        tensors.emplace(path + ".lora_up.weight",
                        mx::random::normal({linear->outputDims(), 4}, mx::float32, 0.0f, 0.5f, keys.second));
    }
    quorvane::testing::writeSafeTensors(file, tensors);
    return file;
}

// Reads the file in binary so that no byte is translated. A file that cannot be opened gives an
// empty vector, not an error.
std::vector<uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ZImagePipelineProgress, FractionAndPercent) {
    struct Case {
        Stage stage;
        int64_t index, total;
        double fraction;
        int64_t percent;
    };
    // Percentages are cut, not rounded: 2 of 3 is 66.67 and must give 66. A total of zero or below
    // must give 0 for both values, which covers the division by zero and also -1 of -3, where a
    // plain division would give a third.
    for (auto c : {Case{Stage::denoising, 3, 9, 3.0 / 9.0, 33}, Case{Stage::denoising, 0, 9, 0.0, 0},
                   Case{Stage::decoding, 9, 9, 1.0, 100}, Case{Stage::saving, 9, 9, 1.0, 100},
                   Case{Stage::denoising, 2, 3, 2.0 / 3.0, 66}, Case{Stage::loadingModel, 5, 0, 0.0, 0},
                   Case{Stage::loadingModel, -1, -3, 0.0, 0}}) {
        Progress p{c.stage, c.index, c.total};
        SCOPED_TRACE(Progress::rawValue(c.stage) + " " + std::to_string(c.index) + "/" + std::to_string(c.total));
        EXPECT_DOUBLE_EQ(p.fractionCompleted(), c.fraction);
        EXPECT_EQ(p.percentComplete(), c.percent);
    }
}

TEST(ZImagePipelineProgress, StagesFromTheirExactText) {
    EXPECT_EQ(Progress::stageFromRawValue("Loading model"), Stage::loadingModel);
    EXPECT_EQ(Progress::stageFromRawValue("Loading LoRA"), Stage::loadingLoRA);
    EXPECT_EQ(Progress::stageFromRawValue("Saving"), Stage::saving);
    // Near misses must give no stage: other case, a trailing space, a mere beginning and the empty
    // text.
    for (const auto* text : {"loading model", "Loading model ", "Loading", ""})
        EXPECT_FALSE(Progress::stageFromRawValue(text)) << text;
}

/// Two tiny models cached under the two Turbo ids in a temporary hub cache; no network.
class ZImagePipelineTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share these folders, so a test that
    // needs a damaged or altered model writes its own into a separate TempDir.
    static void SetUpTestSuite() {
        cache = new TempDir("zimage-pipeline");
        quorvane::testing::writeTinyModel(quorvane::testing::hubCacheSnapshotFolder(cache->path(), turboId));
        quorvane::testing::writeTinyModel(quorvane::testing::hubCacheSnapshotFolder(cache->path(), turbo8BitId),
                                          quorvane::testing::tinyModelConfigs(), 100);
    }
    static void TearDownTestSuite() {
        delete cache;
        cache = nullptr;
    }
    // Runs before every test, which undoes a cache path that an earlier test pointed elsewhere.
    // HF_HOME is cleared so that a setting from the user's shell plays no part.
    void SetUp() override {
        ::setenv("HF_HUB_CACHE", cache->path().c_str(), 1);
        ::unsetenv("HF_HOME");
        ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // nothing listens: any download fails
    }
    void TearDown() override {
        ::unsetenv("HF_HUB_CACHE");
        ::unsetenv("HF_ENDPOINT");
    }

    // The base request that tests copy and alter. Its fixed seed makes images comparable byte for
    // byte, and its 3 steps are where the totals of 3 in the expected reports come from. Passing
    // nullopt as the seed leaves the seed unset.
    static ZImageGenerationRequest request(int64_t width = 48, int64_t height = 32, std::optional<uint64_t> seed = 1) {
        return ZImageGenerationRequest{.prompt = "a lighthouse at dusk",
                                       .negativePrompt = std::nullopt,
                                       .width = width,
                                       .height = height,
                                       .steps = 3,
                                       .guidanceScale = 0.0f,
                                       .seed = seed,
                                       .outputPath = cache->path() / "out.png",
                                       .model = turboId,
                                       .maxSequenceLength = 64,
                                       .lora = std::nullopt,
                                       .enhancePrompt = false,
                                       .enhanceMaxTokens = 16};
    }

    /// Records every report.
    struct Recorder {
        std::vector<Progress> reports;
        // The handler holds a pointer to this recorder, so the recorder must stay in place and
        // outlive every call that was given the handler.
        ZImagePipeline::ProgressHandler handler() {
            return [this](const Progress& p) { reports.push_back(p); };
        }
        // Drops the step counts, for tests that care only about which stages came and in what
        // order.
        std::vector<Stage> stages() const {
            std::vector<Stage> out;
            for (auto& p : reports) out.push_back(p.stage);
            return out;
        }
    };

    // Set only between SetUpTestSuite and TearDownTestSuite. request() reads it, so it cannot be
    // called outside a running test of this suite.
    static inline TempDir* cache = nullptr;
    // The log tests filter captured messages by this same label, so the two must change together.
    kit::log::Logger logger{"quorvane.zimage"};
};

TEST_F(ZImagePipelineTest, FirstImageIsAPngOfTheRequestedSizeWithReportsInOrder) {
    ZImagePipeline pipeline(logger);
    Recorder recorder;
    auto png = pipeline.generateToMemory(request(), recorder.handler());
    auto bitmap = Bitmap::decode(png);
    EXPECT_EQ(bitmap.width, 48);
    EXPECT_EQ(bitmap.height, 32);

    // Loading reports count 0 of 1, while generation reports count against the 3 steps. That is
    // why encodingText stands here twice: once while the model loads and once for the prompt.
    // Denoising is reported with indexes 0, 1 and 2, decoding and saving with 3 of 3. Saving is
    // reported even though the image goes to memory.
    const std::vector<Progress> expected = {{Stage::loadingModel, 0, 1},       {Stage::encodingText, 0, 1},
                                            {Stage::loadingTransformer, 0, 1}, {Stage::loadingVAE, 0, 1},
                                            {Stage::encodingText, 0, 3},       {Stage::denoising, 0, 3},
                                            {Stage::denoising, 1, 3},          {Stage::denoising, 2, 3},
                                            {Stage::decoding, 3, 3},           {Stage::saving, 3, 3}};
    EXPECT_EQ(recorder.reports, expected);
    EXPECT_TRUE(pipeline.isLoaded());
    EXPECT_EQ(pipeline.loadedModelId(), turboId);

    // The loaded model is reused: the same seed gives the same bytes, with no loading report.
    Recorder again;
    EXPECT_EQ(pipeline.generateToMemory(request(), again.handler()), png);
    EXPECT_EQ(again.reports.front(), (Progress{Stage::encodingText, 0, 3}));
    // Another seed, another image.
    EXPECT_NE(pipeline.generateToMemory(request(48, 32, 2)), png);
}

// Automatic precision (bfloat16 products on the matrix engine) draws the image
// float32 draws, within a few grey levels, for bfloat16 and 8-bit weights alike.
TEST_F(ZImagePipelineTest, AutomaticPrecisionDrawsTheFloat32ImageWithinAFewGreyLevels) {
    kit::nn::setPrecision(kit::nn::Precision::automatic);
    // Asked while automatic precision is set and kept in a variable, because the next line changes
    // the mode.
    const bool native = kit::nn::bfloat16Products();
    // Stands before the skip so that both ways out of the test leave float32 set; the precision is
    // a setting outside the pipeline and outlives this test. The reference image below also
    // depends on it.
    kit::nn::setPrecision(kit::nn::Precision::float32);
    if (!native)
        GTEST_SKIP() << "skipped: no native bfloat16 kernel on this CPU (" << kit::nn::computeDescription() << ")";
    // An 8-bit copy of the tiny model: its layers that quantize run as 8-bit products.
    const auto quantized = cache->path() / "turbo-8bit-copy";
    // The copy is made from the cached Turbo model, so both rounds of the loop draw from the same
    // original weights. It is made only if the folder is not there yet.
    if (!std::filesystem::exists(quantized))
        ZImageQuantizer::quantizeAndSave(quorvane::testing::hubCacheSnapshotFolder(cache->path(), turboId), quantized,
                                         ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine));
    for (const auto& model : {turboId, quantized.string()}) {
        SCOPED_TRACE(model);
        // One pipeline draws both images of a round, with the same request and seed, so the
        // precision is the only thing that changes between them.
        ZImagePipeline pipeline(logger);
        auto r = request(64, 64);
        r.model = model;
        auto reference = Bitmap::decode(pipeline.generateToMemory(r));
        kit::nn::setPrecision(kit::nn::Precision::automatic);
        auto image = Bitmap::decode(pipeline.generateToMemory(r));
        // Set back before the checks, because a failing ASSERT_EQ leaves the test at once, and
        // because the next round's reference must be drawn in float32.
        kit::nn::setPrecision(kit::nn::Precision::float32);
        // The loop below indexes both images by the first one's size, so unequal sizes must stop
        // the test here.
        ASSERT_EQ(image.bytes.size(), reference.bytes.size());
        double total = 0;
        int largest = 0;
        for (std::size_t i = 0; i < image.bytes.size(); ++i) {
            // The sign is dropped so that errors cannot cancel out: values of 120 against 123 and
            // 123 against 120 add up to 6, not 0.
            int difference = std::abs(int(image.bytes[i]) - int(reference.bytes[i]));
            total += difference;
            largest = std::max(largest, difference);
        }
        const double mean = total / double(image.bytes.size());
        std::cout << model << ": mean difference " << mean << ", largest " << largest << " grey levels\n";
        // The two limits catch different faults. The mean notices a slight shift over the whole
        // image, and the largest difference notices a few values that are far off, which the mean
        // would hide.
        EXPECT_LT(mean, 1.0);
        EXPECT_LE(largest, 6);
    }
}

TEST_F(ZImagePipelineTest, GuidanceAndAFileOutput) {
    ZImagePipeline pipeline(logger);
    auto r = request(32, 32);
    r.guidanceScale = 2.5f;
    r.negativePrompt = "blurry";
    r.outputPath = cache->path() / "guided.png";
    // The returned path must be the requested one, and the file is then read back from disk, so
    // the check covers what was really written.
    EXPECT_EQ(pipeline.generate(r), r.outputPath);
    auto bitmap = Bitmap::decode(readBytes(r.outputPath));
    EXPECT_EQ(bitmap.width, 32);
    EXPECT_EQ(bitmap.height, 32);

    // A folder that does not exist fails after the saving report.
    Recorder recorder;
    r.outputPath = cache->path() / "missing" / "folder" / "x.png";
    try {
        pipeline.generate(r, recorder.handler());
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const QwenImageIOError& e) {
        EXPECT_EQ(e.kind, QwenImageIOError::Case::writeFailed);
    }
    // The saving report comes before the write is tried, so a listener sees 3 of 3 even when the
    // file then fails. Reports alone do not prove that an image was saved.
    EXPECT_EQ(recorder.reports.back(), (Progress{Stage::saving, 3, 3}));
}

TEST_F(ZImagePipelineTest, CancellingEndsTheStepUnderWayBetweenItsBlocks) {
    ZImagePipeline pipeline(logger);
    // A stop within a step ends it between its blocks; within the last one, nothing is decoded.
    for (const int64_t step : {1, 2}) {
        SCOPED_TRACE(step);
        std::stop_source stop;
        Recorder recorder;
        auto handler = [&](const Progress& p) {
            recorder.reports.push_back(p);
            // The stop is requested from inside the report that opens the step, so the token is
            // already set when that step's work begins.
            if (p.stage == Stage::denoising && p.stepIndex == step) stop.request_stop();
        };
        EXPECT_THROW(pipeline.generateToMemory(request(), handler, stop.get_token()), kit::CancellationError);
        // No later report may follow. Without a check inside the step, the last report would be
        // that of the next step or, for step 2, that of decoding.
        EXPECT_EQ(recorder.reports.back(), (Progress{Stage::denoising, step, 3}));
    }
    // A stop while decoding ends the decoding.
    std::stop_source stop;
    // Uses a fresh stop source, since one that has been asked to stop stays so and would end this
    // request before it reached decoding.
    auto handler = [&](const Progress& p) {
        if (p.stage == Stage::decoding) stop.request_stop();
    };
    EXPECT_THROW(pipeline.generateToMemory(request(), handler, stop.get_token()), kit::CancellationError);
}

TEST_F(ZImagePipelineTest, BadRequestsFailBeforeAnythingLoads) {
    ::setenv("HF_HUB_CACHE", (cache->path() / "empty").c_str(), 1);
    struct Case {
        int64_t width, height, steps;
        std::string message;
    };
    // When both sizes are wrong, the width is the one named, so the order of the checks matters.
    // 1000 leaves 8 when divided by 16, while 1024 is 64 times 16.
    const std::vector<Case> cases = {
        {1000, 1024, 3, "Width must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {1024, 1000, 3, "Height must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {1000, 1000, 3, "Width must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {32, 32, 0, "Steps must be at least 1 (got 0)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ZImagePipeline pipeline(logger);
        Recorder recorder;
        auto r = request(c.width, c.height);
        r.steps = c.steps;
        try {
            pipeline.generateToMemory(r, recorder.handler());
            ADD_FAILURE() << "generated";
        } catch (const ZImagePipeline::PipelineError& e) {
            // Too few steps are reported under the same kind as bad sizes, so only the message
            // tells them apart.
            EXPECT_EQ(e.kind(), ZImagePipeline::PipelineError::Kind::invalidDimensions);
            EXPECT_EQ(e.message(), c.message);
        }
        // Not even the loadingModel report may come. The cache folder is empty here, so a request
        // that tried to load first would end in a ModelResolutionError, which this catch does not
        // take.
        EXPECT_TRUE(recorder.reports.empty());
        EXPECT_FALSE(pipeline.isLoaded());
    }
    // With sizes that pass, the empty cache is what fails: the model is not there.
    ZImagePipeline pipeline(logger);
    auto r = request();
    r.model = "notahubid";
    try {
        pipeline.generateToMemory(r);
        ADD_FAILURE();
    } catch (const ModelResolutionError& e) {
        EXPECT_EQ(e.kind(), ModelResolutionError::Kind::modelNotFound);
    }
}

TEST_F(ZImagePipelineTest, TurboSwitchKeepsTokenizerAndVAE) {
    ZImagePipeline pipeline(logger);
    pipeline.loadModel(turboId);
    // Starts after the first load, so the messages checked below belong to the switch and the
    // loads after it.
    kit::log::LogCapture capture;
    Recorder recorder;
    pipeline.loadModel(turbo8BitId, recorder.handler());
    // Compare the four stages of a full load at the end of this test: the switch leaves out
    // encodingText and loadingVAE because those parts are kept.
    EXPECT_EQ(recorder.stages(), (std::vector<Stage>{Stage::loadingModel, Stage::loadingTransformer}));
    EXPECT_TRUE(capture.contains("Switching Z-Image variant, preserving VAE and tokenizer"));
    EXPECT_TRUE(capture.contains("Reusing cached tokenizer"));
    EXPECT_TRUE(capture.contains("Reusing cached VAE"));
    EXPECT_EQ(pipeline.loadedModelId(), turbo8BitId);

    // The same model again loads nothing.
    Recorder none;
    pipeline.loadModel(turbo8BitId, none.handler());
    EXPECT_TRUE(none.reports.empty());
    EXPECT_TRUE(capture.contains("Model already loaded, skipping load"));

    // Any other switch (an id with a revision is no Turbo id) reloads everything.
    Recorder full;
    pipeline.loadModel(turboId + ":main", full.handler());
    EXPECT_EQ(full.stages(), (std::vector<Stage>{Stage::loadingModel, Stage::encodingText, Stage::loadingTransformer,
                                                 Stage::loadingVAE}));
    EXPECT_TRUE(capture.contains("Different model requested, unloading current model"));
}

TEST_F(ZImagePipelineTest, AModelMissingPartsLoadsThemAgain) {
    ZImagePipeline pipeline(logger);
    auto png = pipeline.generateToMemory(request());
    pipeline.unloadTransformer();
    // isLoaded() does not promise that every part is present. It stays true without a transformer,
    // so the next request has to notice the gap itself.
    EXPECT_TRUE(pipeline.isLoaded());

    Recorder recorder;
    EXPECT_EQ(pipeline.generateToMemory(request(), recorder.handler()), png);
    auto stages = recorder.stages();
    // Only the first two reports are compared, as the generation reports follow them. The
    // transformer is what was dropped, so it is what must be loaded first.
    EXPECT_EQ(std::vector<Stage>(stages.begin(), stages.begin() + 2),
              (std::vector<Stage>{Stage::loadingModel, Stage::loadingTransformer}));

    // A Turbo switch that fails half-way leaves the old id with parts missing;
    // asking for the old model again loads them rather than failing for good.
    ::setenv("HF_HUB_CACHE", (cache->path() / "empty").c_str(), 1);
    EXPECT_THROW(pipeline.loadModel(turbo8BitId), ModelResolutionError);
    // The id must not move to the new model before its parts are there; otherwise a later request
    // for that model could be taken for one already loaded.
    EXPECT_EQ(pipeline.loadedModelId(), turboId);
    ::setenv("HF_HUB_CACHE", cache->path().c_str(), 1);
    EXPECT_EQ(pipeline.generateToMemory(request()), png);
}

// Weights that match their own configuration, in networks that cannot pass their
// outputs on: the request fails naming the file, before any weights load.
TEST_F(ZImagePipelineTest, NetworksThatDoNotFitTogetherFailBeforeTheirWeightsLoad) {
    TempDir dir("zimage-misfit");
    auto configs = quorvane::testing::tinyModelConfigs();
    // The weights are written from this changed configuration, so a check of each file against its
    // own network would find nothing wrong. Only comparing the networks with one another shows the
    // misfit.
    configs.transformer["cap_feat_dim"] = 48;
    quorvane::testing::writeTinyModel(dir / "model", configs);
    auto misfit = request();
    misfit.model = (dir / "model").string();
    ZImagePipeline pipeline(logger);
    kit::log::LogCapture capture;
    try {
        pipeline.generateToMemory(misfit);
        ADD_FAILURE() << "generated";
    } catch (const JSONDecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("transformer/config.json: key 'cap_feat_dim'"), std::string::npos)
            << e.what();
    }
    // This missing log line is the proof of order: the configurations were compared before the
    // text encoder began to load.
    EXPECT_FALSE(capture.contains("Loading text encoder..."));
    EXPECT_FALSE(pipeline.isLoaded());
}

TEST_F(ZImagePipelineTest, WeightsThatMissTheNetworkFailTheRequestNamingIt) {
    using quorvane::testing::WeightsFault;
    struct Case {
        WeightsFault fault;
        std::string component;
    };
    // Each fault damages one component only, so an error that names another one would be caught.
    for (const auto& c :
         {Case{WeightsFault::transformerShardRenamed, "transformer"},
          Case{WeightsFault::textEncoderKeysUnprefixed, "text encoder"}, Case{WeightsFault::vaeFileEmpty, "VAE"}}) {
        SCOPED_TRACE(c.component);
        TempDir dir("zimage-broken-weights");
        quorvane::testing::writeTinyModel(dir / "model");
        quorvane::testing::breakWeights(dir / "model", c.fault);
        auto broken = request();
        broken.model = (dir / "model").string();
        broken.outputPath = dir / "out.png";

        ZImagePipeline pipeline(logger);
        for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is kept: the second request loads again
            // A new capture for each attempt. With a shared one, the second attempt could pass on
            // the "Loading model" line left by the first.
            kit::log::LogCapture capture;
            quorvane::testing::expectIncompleteWeights([&] { pipeline.generate(broken); }, c.component);
            EXPECT_TRUE(capture.contains("Loading model: " + *broken.model));
            EXPECT_FALSE(capture.contains("Model loaded successfully and cached in memory"));
            EXPECT_FALSE(pipeline.isLoaded());
            EXPECT_FALSE(std::filesystem::exists(broken.outputPath));
        }

        // A sound model then loads whole: no part of the broken one is reused.
        kit::log::LogCapture capture;
        // Uses the same pipeline that has just failed twice, now with the cached Turbo model.
        EXPECT_FALSE(pipeline.generateToMemory(request()).empty());
        EXPECT_FALSE(capture.contains("Reusing cached tokenizer"));
        EXPECT_FALSE(capture.contains("Reusing cached VAE"));
    }
}

TEST_F(ZImagePipelineTest, AModelThatComputesNaNFailsInsteadOfSavingABlackImage) {
    TempDir dir("zimage-nan");
    quorvane::testing::writeTinyModel(dir / "model");
    quorvane::testing::breakWeights(dir / "model", quorvane::testing::WeightsFault::transformerOutputNaN);
    auto broken = request();
    broken.model = (dir / "model").string();
    broken.outputPath = dir / "out.png";
    ZImagePipeline pipeline(logger);
    try {
        // Uses generate() rather than generateToMemory() so that the missing file can be checked
        // afterwards: the error must come before anything is written.
        pipeline.generate(broken);
        ADD_FAILURE() << "an image was saved";
    } catch (const PipelineUtilities::UtilityError& e) {
        EXPECT_EQ(e.kind(), PipelineUtilities::UtilityError::Kind::nonFiniteImage);
        EXPECT_EQ(e.description(),
                  "The model produced no valid image: its output holds values that are not numbers. Its files may "
                  "be damaged.");
    }
    EXPECT_FALSE(std::filesystem::exists(broken.outputPath));
}

TEST_F(ZImagePipelineTest, APromptLongerThanTheTransformerCanPlaceIsCutToFit) {
    // Rotary tables of 64 first-axis positions hold a caption of at most 32 tokens.
    TempDir dir("zimage-short-tables");
    auto configs = quorvane::testing::tinyModelConfigs();
    configs.transformer["axes_lens"] = {64, 16, 16};
    quorvane::testing::writeTinyModel(dir / "model", configs);
    auto longPrompt = request();
    longPrompt.model = (dir / "model").string();
    longPrompt.outputPath = dir / "out.png";
    // Set well above the 32 tokens that the tables can hold, so this limit does not shorten the
    // prompt enough by itself.
    longPrompt.maxSequenceLength = 512;
    longPrompt.prompt.clear();
    // Forty repeats of four words make 160 words, far more than fit. The request must still
    // succeed, with the text cut instead of refused.
    for (int i = 0; i < 40; ++i) longPrompt.prompt += "a lighthouse at dusk, ";
    ZImagePipeline pipeline(logger);
    pipeline.generate(longPrompt);
    EXPECT_TRUE(std::filesystem::exists(longPrompt.outputPath));
}

TEST_F(ZImagePipelineTest, APromptTheTokenizerCannotReadSaysSo) {
    // The pattern's step limit: a run of spaces far longer than any real prompt.
    auto unreadable = request();
    unreadable.prompt = std::string(200'000, ' ') + "a fox";
    ZImagePipeline pipeline(logger);
    // Both ways must give the same error. Enhancement may fall back to the original prompt in
    // other cases, but it must not hide a text that cannot be read. The pipeline is shared, so the
    // first failure must not spoil the second request.
    for (bool enhance : {false, true}) {
        SCOPED_TRACE(enhance ? "enhanced" : "plain");
        unreadable.enhancePrompt = enhance;
        try {
            pipeline.generate(unreadable);
            ADD_FAILURE() << "generated";
        } catch (const kit::tokenizers::UnreadableTextError& e) {
            EXPECT_NE(e.description().find("The prompt could not be read"), std::string::npos);
        }
    }
}

TEST_F(ZImagePipelineTest, StyleAdapterChangesTheImageAndClearingRestoresIt) {
    ZImagePipeline pipeline(logger);
    const auto base = pipeline.generateToMemory(request());
    TempDir dir("zimage-style");
    auto styled = request();
    styled.lora = LoRAConfiguration::local(writeStyleAdapter(dir / "style.safetensors"), 1.0f);

    kit::log::LogCapture capture;
    Recorder first;
    const auto styledPng = pipeline.generateToMemory(styled, first.handler());
    EXPECT_NE(styledPng, base);
    // The model is already loaded by the base image, so the adapter's report comes first and the
    // prompt's encoding follows directly.
    EXPECT_EQ(first.reports.front(), (Progress{Stage::loadingLoRA, 0, 1}));
    EXPECT_EQ(first.reports.at(1), (Progress{Stage::encodingText, 0, 3}));
    EXPECT_TRUE(capture.contains("Loading LoRA from style.safetensors..."));
    // The adapter file holds no alpha value, and the logged alpha equals the rank of 4. The text
    // stops at "layers=" so that the test does not depend on the number of layers.
    EXPECT_TRUE(capture.contains("Loaded LoRA: rank=4, alpha=4.0, layers="));
    EXPECT_TRUE(capture.contains("LoRA applied successfully with scale=1.0"));
    EXPECT_TRUE(pipeline.hasLoRALoaded());
    EXPECT_TRUE(pipeline.useDynamicLoRA());
    EXPECT_EQ(pipeline.loadedLoRAConfig(), styled.lora);

    // The same style again loads nothing and draws the same image.
    Recorder again;
    EXPECT_EQ(pipeline.generateToMemory(styled, again.handler()), styledPng);
    EXPECT_EQ(again.reports.front(), (Progress{Stage::encodingText, 0, 3}));
    Recorder direct;
    // Asks for the adapter directly, without a request. The same configuration must be recognised
    // here too, giving a log line but no report.
    pipeline.loadLoRA(*styled.lora, direct.handler());
    EXPECT_TRUE(direct.reports.empty());
    EXPECT_TRUE(capture.contains("LoRA already loaded with same configuration, skipping"));

    // Another scale replaces the adapter.
    auto weaker = styled;
    // File and style stay the same, so this shows that the scale counts as part of the
    // configuration when the pipeline decides whether to reload.
    weaker.lora->scale = 0.5f;
    Recorder replaced;
    auto weakerPng = pipeline.generateToMemory(weaker, replaced.handler());
    EXPECT_EQ(replaced.reports.front(), (Progress{Stage::loadingLoRA, 0, 1}));
    EXPECT_TRUE(capture.contains("Unloading previous LoRA..."));
    EXPECT_TRUE(capture.contains("LoRA applied successfully with scale=0.5"));
    EXPECT_NE(weakerPng, styledPng);
    EXPECT_NE(weakerPng, base);

    // A request without a style takes it off: the base image exactly.
    EXPECT_EQ(pipeline.generateToMemory(request()), base);
    EXPECT_TRUE(capture.contains("LoRA unloaded (instant)"));
    EXPECT_FALSE(pipeline.hasLoRALoaded());
    EXPECT_FALSE(pipeline.useDynamicLoRA());
    EXPECT_FALSE(pipeline.loadedLoRAConfig());

    // With none loaded, unloading says nothing.
    kit::log::LogCapture quiet;
    pipeline.unloadLoRA();
    EXPECT_TRUE(quiet.messages("quorvane.zimage").empty());
}

TEST_F(ZImagePipelineTest, StyleAdapterFailuresAreWrapped) {
    ZImagePipeline pipeline(logger);
    TempDir dir("zimage-style");
    auto good = LoRAConfiguration::local(writeStyleAdapter(dir / "style.safetensors"));
    try {
        // No model has been loaded yet, so there is nothing to apply the adapter to. The file
        // itself is sound, which leaves the missing transformer as the only cause.
        pipeline.loadLoRA(good);
        ADD_FAILURE() << "applied without a transformer";
    } catch (const ZImagePipeline::PipelineError& e) {
        EXPECT_EQ(e.kind(), ZImagePipeline::PipelineError::Kind::transformerNotLoaded);
    }

    // A file without a single complete pair.
    quorvane::testing::writeSafeTensors(dir / "halves.safetensors",
                                        {{"layers.0.attention.to_q.lora_down.weight", mx::ones({4, 8})}});
    struct Case {
        std::filesystem::path file;
        LoRAError::Kind cause;
    };
    for (const auto& c : {Case{dir / "missing.safetensors", LoRAError::Kind::fileNotFound},
                          Case{dir / "halves.safetensors", LoRAError::Kind::invalidFormat}}) {
        SCOPED_TRACE(c.file.filename().string());
        // In the second round the model is still there and this loads nothing. The good adapter
        // does have to be loaded again, since the failure in the first round removed it.
        pipeline.loadModel(turboId);
        pipeline.loadLoRA(good);
        auto r = request();
        r.lora = LoRAConfiguration::local(c.file);
        Recorder recorder;
        try {
            pipeline.generateToMemory(r, recorder.handler());
            ADD_FAILURE() << "generated with a bad adapter";
        } catch (const ZImagePipeline::PipelineError& e) {
            EXPECT_EQ(e.kind(), ZImagePipeline::PipelineError::Kind::loraError);
            // An ASSERT, because the next lines dereference the cause and must not run without
            // one.
            ASSERT_TRUE(e.loraCause());
            EXPECT_EQ(e.loraCause()->kind(), c.cause);
            EXPECT_NE(std::string(e.what()).find(e.loraCause()->description()), std::string::npos);
        }
        // The request never ran, and the previous adapter is gone.
        EXPECT_EQ(recorder.stages(), (std::vector<Stage>{Stage::loadingLoRA}));
        // The old adapter is not kept when its replacement fails, so a caller cannot go on drawing
        // with a style it no longer asked for.
        EXPECT_FALSE(pipeline.hasLoRALoaded());
        EXPECT_TRUE(pipeline.isLoaded());
    }

    // Dropping the transformer drops its adapter; the model still counts as loaded.
    pipeline.loadLoRA(good);
    pipeline.unloadTransformer();
    EXPECT_TRUE(pipeline.isLoaded());
    // The adapter belongs to the transformer's layers, so the pipeline must not go on claiming one
    // after they are gone.
    EXPECT_FALSE(pipeline.hasLoRALoaded());
    EXPECT_FALSE(pipeline.useDynamicLoRA());
}

TEST_F(ZImagePipelineTest, AnEnhancedPromptReplacesThePromptSilently) {
    ZImagePipeline pipeline(logger);
    auto r = request();
    r.enhancePrompt = true;
    r.enhanceMaxTokens = 4;
    kit::log::LogCapture capture;
    Recorder recorder;
    // Fixes the library's global random state, so that draws made without a key of their own
    // repeat from run to run. The image has its own seed in the request.
    mx::random::seed(3);
    auto png = pipeline.generateToMemory(r, recorder.handler());
    EXPECT_TRUE(capture.contains("Enhancing prompt using LLM (max tokens: 4)..."));

    // No report of its own: loading, then the usual generation reports.
    auto stages = recorder.stages();
    // Skips the four loading reports of a first request. What remains must be the same as without
    // enhancement, so a listener does not learn of the extra work.
    EXPECT_EQ(std::vector<Stage>(stages.begin() + 4, stages.end()),
              (std::vector<Stage>{Stage::encodingText, Stage::denoising, Stage::denoising, Stage::denoising,
                                  Stage::decoding, Stage::saving}));

    // The image is the one of the prompt enhancement settled on.
    std::string used = r.prompt;
    for (const auto& line : capture.messages("quorvane.zimage", kit::log::Level::info))
        if (line.starts_with("Enhanced prompt: ")) used = line.substr(std::string("Enhanced prompt: ").size());
    if (used == r.prompt) {
        EXPECT_TRUE(capture.contains("Prompt enhancement incomplete (need more tokens), using original prompt"));
    }
    auto plain = request();
    plain.prompt = used;
    // Drawing the logged prompt without enhancement must give the same bytes. This ties the log
    // line to the prompt really used, and shows that enhancement does not disturb the image's own
    // random draws.
    EXPECT_EQ(pipeline.generateToMemory(plain), png);
}

}  // namespace
