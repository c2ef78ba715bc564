// Style adapter sources and files: scale clamping, finding the file of a
// source (local, folder, hub), reading pairs, rank and alpha, and validation.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/lora/lora_weight_loader.h"
#include "engine/weights/model_resolution.h"
#include "tests/support/array_values.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace zimage;
using quorvane::testing::FakeHub;
using quorvane::testing::HubEnvironment;
using quorvane::testing::readText;
using quorvane::testing::TempDir;
using quorvane::testing::writeSafeTensors;
using quorvane::testing::writeText;

namespace {

/// Writes an adapter file holding the named tensors, each [rows, cols] of ones.
fs::path writeAdapter(const fs::path& file, const std::map<std::string, std::vector<int>>& shapes) {
    // mx::array has no default constructor, so entries are emplaced rather than assigned through
    // operator[]. An empty shape gives a scalar, which is how the lone alpha entry of a later test
    // is written.
    std::map<std::string, mx::array> tensors;
    for (auto& [name, shape] : shapes) tensors.emplace(name, mx::ones(mx::Shape(shape.begin(), shape.end())));
    writeSafeTensors(file, tensors);
    return file;
}

// Runs the callable and hands back the LoRAError it throws, so that a test can check kind and
// message separately. Another exception type is not caught here and ends the calling test as a
// failure.
template <class F>
LoRAError loraErrorOf(F&& f) {
    try {
        f();
    } catch (const LoRAError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs, since gtest's FAIL works only in void functions. The placeholder error below lets the
    // caller's own checks still run.
    ADD_FAILURE() << "no LoRAError";
    return LoRAError::invalidFormat("none");
}

// Each case goes through the constructor and both factory functions, so a construction path that
// skipped the clamp would show up on its own.
TEST(LoRAConfiguration, ClampsTheScaleIntoZeroToOne) {
    struct Case {
        float given;
        float stored;
    };
    // NaN is stored as 1, the full scale, whereas negative infinity goes to the lower bound like
    // other values below 0. No stored value is NaN, so plain equality works for each case.
    for (auto c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{NAN, 1.0f}, Case{0.75f, 0.75f}, Case{-INFINITY, 0.0f}}) {
        EXPECT_EQ(LoRAConfiguration(LoRASource::huggingFace("o/n"), c.given).scale, c.stored) << c.given;
        EXPECT_EQ(LoRAConfiguration::local("/x/y.safetensors", c.given).scale, c.stored) << c.given;
        EXPECT_EQ(LoRAConfiguration::huggingFace("o/n", "f", c.given).scale, c.stored) << c.given;
    }
    // A relative path has to become absolute when the source is made. Otherwise its meaning would
    // change with the working directory.
    EXPECT_TRUE(LoRAConfiguration::local("rel.safetensors").source.asLocal().url.is_absolute());
}

TEST(LoRASource, DisplayNameAndEquality) {
    // A local source shows its file name. A hub source shows what follows the slash, with a
    // revision suffix such as ":dev" kept, or the whole id when it has no slash. The chosen file
    // does not appear in the name.
    EXPECT_EQ(LoRASource::local("/x/y/z.safetensors").displayName(), "z.safetensors");
    EXPECT_EQ(LoRASource::huggingFace("owner/name", "f.safetensors").displayName(), "name");
    EXPECT_EQ(LoRASource::huggingFace("owner/name:dev").displayName(), "name:dev");
    EXPECT_EQ(LoRASource::huggingFace("plain").displayName(), "plain");
    EXPECT_EQ(LoRASource::huggingFace("o/n"), LoRASource::huggingFace("o/n"));
    // The file name takes part in equality, so a source that names no file differs from one that
    // does. The next check shows that the same text in a local and a hub source does not make them
    // equal.
    EXPECT_NE(LoRASource::huggingFace("o/n"), LoRASource::huggingFace("o/n", "f"));
    EXPECT_NE(LoRASource::huggingFace("o/n"), LoRASource::local("o/n"));
    EXPECT_TRUE(LoRASource::local("/a").isLocal());
}

// Nine tensors go in and three pairs come out. The loader has to strip three different prefixes,
// accept two marker styles and translate diffusers names to the model's own: ff.net.0.proj becomes
// feed_forward.w1 and ff.net.2 becomes feed_forward.w2.
TEST(LoRAWeightLoader, ReadsBothMarkerStylesWithPrefixes) {
    TempDir dir;
    // A down half is [rank, inputs] and an up half is [outputs, rank], so the shared 4 is the
    // rank. The w2 pairs map 170 to 64 and the w1 pair maps 64 to 170.
    auto file = writeAdapter(dir / "style.safetensors",
                             {
                                 // underscore form with the usual trainer prefix
                                 {"lora_unet_transformer_blocks_0_ff_net_2.lora_down.weight", {4, 170}},
                                 {"lora_unet_transformer_blocks_0_ff_net_2.lora_up.weight", {64, 4}},
                                 // A/B markers under a PEFT prefix
                                 {"base_model.model.layers.1.feed_forward.w2.lora_A.weight", {4, 170}},
                                 {"base_model.model.layers.1.feed_forward.w2.lora_B.weight", {64, 4}},
                                 // diffusers names
                                 {"transformer.transformer_blocks.1.ff.net.0.proj.lora_A.weight", {4, 64}},
                                 {"transformer.transformer_blocks.1.ff.net.0.proj.lora_B.weight", {170, 4}},
                                 // halves without partners, and a scalar
                                 {"layers.2.attention.to_k.lora_down.weight", {4, 64}},
                                 {"layers.3.attention.to_v.lora_B.weight", {64, 4}},
                                 {"layers.0.attention.to_q.alpha", {}},
                             });
    // The r of 16 disagrees with the tensors on purpose: the rank expected below is 4, read from
    // the weights, while lora_alpha is taken from here. The effective scale is therefore 2 / 4 =
    // 0.5 and not 2 / 16.
    writeText(dir / "adapter_config.json", R"({"r": 16, "lora_alpha": 2})");

    auto lora = LoRAWeightLoader::load(file);
    std::vector<std::string> keys;
    for (auto& [key, pair] : lora.weights) keys.push_back(key);
    // Comparing whole lists checks three things at once: the translated names, their ascending
    // order, and that the unpaired halves in layers 2 and 3 and the alpha scalar left no entry
    // behind.
    EXPECT_EQ(keys, (std::vector<std::string>{"layers.0.feed_forward.w2.weight", "layers.1.feed_forward.w1.weight",
                                              "layers.1.feed_forward.w2.weight"}));
    EXPECT_EQ(lora.weights.at("layers.1.feed_forward.w2.weight").down.shape(), (mx::Shape{4, 170}));
    EXPECT_EQ(lora.weights.at("layers.1.feed_forward.w2.weight").up.shape(), (mx::Shape{64, 4}));
    EXPECT_EQ(lora.weights.at("layers.0.feed_forward.w2.weight").down.dtype(), mx::float32);  // as stored
    EXPECT_EQ(lora.rank, 4);
    EXPECT_EQ(lora.alpha, 2.0f);
    EXPECT_EQ(lora.effectiveScale(), 0.5f);
    EXPECT_EQ(lora.layerCount(), 3);
}

// The effective scale is alpha divided by rank. Whenever no usable number can be read, alpha falls
// back to the rank, here 16, and the scale becomes 1.
TEST(LoRAWeightLoader, AlphaComesFromTheConfigurationBesideTheFile) {
    TempDir dir;
    auto file = writeAdapter(dir / "a.safetensors", {{"layers.0.attention.to_q.lora_down.weight", {16, 64}},
                                                     {"layers.0.attention.to_q.lora_up.weight", {64, 16}}});
    struct Case {
        const char* config;  // nullptr: no file
        float alpha;
        float effectiveScale;
    };
    // Whole and fractional numbers count: 8 / 16 = 0.5 and 8.5 / 16 = 0.53125. A quoted "8", a
    // JSON array and text that does not parse all behave like an absent file, without an error.
    for (auto c : {Case{nullptr, 16, 1.0f}, Case{R"({"lora_alpha": 8})", 8, 0.5f},
                   Case{R"({"lora_alpha": 8.5})", 8.5f, 8.5f / 16}, Case{R"({"lora_alpha": "8"})", 16, 1.0f},
                   Case{R"([8])", 16, 1.0f}, Case{"{not json", 16, 1.0f}}) {
        // The cases share one folder, so the previous configuration has to go first, or the case
        // without one would read its leftovers. Removing a file that is not there is no error for
        // fs::remove.
        fs::remove(dir / "adapter_config.json");
        if (c.config) writeText(dir / "adapter_config.json", c.config);
        auto lora = LoRAWeightLoader::load(file);
        EXPECT_EQ(lora.rank, 16);
        EXPECT_EQ(lora.alpha, c.alpha) << (c.config ? c.config : "none");
        EXPECT_EQ(lora.effectiveScale(), c.effectiveScale) << (c.config ? c.config : "none");
    }
    // With a rank of 0 the quotient 3 / 0 would be infinite, so the scale is expected to be 1
    // instead.
    EXPECT_EQ(LoRAWeights({}, 0, 3.0f).effectiveScale(), 1.0f);
}

TEST(LoRAWeightLoader, RefusesMissingAndPairlessFiles) {
    TempDir dir;
    // The loader reports a missing file by its own kind, with the full path in the message, before
    // any question of format arises.
    auto missing = loraErrorOf([&] { LoRAWeightLoader::load(dir / "none.safetensors"); });
    EXPECT_EQ(missing.kind(), LoRAError::Kind::fileNotFound);
    EXPECT_EQ(missing.description(), "LoRA file not found: " + (dir / "none.safetensors").string());

    const std::string noPairs =
        "Invalid LoRA format: No valid LoRA weight pairs found. Expected keys with .lora_down/.lora_up or "
        ".lora_A/.lora_B patterns.";
    // One file holds a down half without its up half, the other an ordinary weight without
    // markers. Both must end in the same message. The map type is spelled out because auto cannot
    // deduce it from bare braces.
    for (auto shapes : {std::map<std::string, std::vector<int>>{{"layers.0.attention.to_q.lora_down.weight", {4, 8}}},
                        std::map<std::string, std::vector<int>>{{"layers.0.attention.to_q.weight", {8, 8}}}}) {
        auto file = writeAdapter(dir / "bad.safetensors", shapes);
        auto e = loraErrorOf([&] { LoRAWeightLoader::load(file); });
        EXPECT_EQ(e.kind(), LoRAError::Kind::invalidFormat);
        EXPECT_EQ(e.description(), noPairs);
    }
    writeText(dir / "corrupt.safetensors", "not a safetensors file");
    // Only the common error type is required for bytes that cannot be parsed; neither kind nor
    // message is fixed here.
    EXPECT_THROW(LoRAWeightLoader::load(dir / "corrupt.safetensors"), zimage::Error);
}

TEST(LoRAWeightLoader, RefusesWeightsOrAlphaThatWouldBlankTheImage) {
    TempDir dir;
    const std::string down = "layers.0.attention.to_q.lora_down.weight", up = "layers.0.attention.to_q.lora_up.weight";
    struct Case {
        float downValue, upValue;
        const char* config;
        std::string description;
    };
    const std::string nonFinite =
        "Invalid LoRA format: the weights for layers.0.attention.to_q.weight hold values that are not finite numbers";
    // The first three cases put NaN or an infinity in one half of the pair. The last has ordinary
    // weights but an alpha of 1e39, which is valid JSON yet above the largest float, about 3.4e38,
    // and would turn infinite when narrowed.
    for (const auto& c : {Case{NAN, 1, nullptr, nonFinite}, Case{1, INFINITY, nullptr, nonFinite},
                          Case{1, -INFINITY, nullptr, nonFinite},
                          Case{1, 1, R"({"lora_alpha": 1e39})",
                               "Invalid LoRA format: lora_alpha in adapter_config.json is out of range"}}) {
        // The comparison has shape [64] and broadcasts over the four rows, so column 7 takes the
        // value in each row and the other columns stay 1. Passing 1 gives a tensor of plain ones.
        auto values = [](float v) {
            auto t = mx::ones({4, 64});
            return mx::where(mx::arange(64) == 7, mx::array(v), t);  // one bad column among ordinary values
        };
        // Transposing turns [4, 64] into the [64, 4] an up half needs, and the bad column into row
        // 7. A check that sampled only the first or last values would miss it.
        writeSafeTensors(dir / "a.safetensors", {{down, values(c.downValue)}, {up, mx::transpose(values(c.upValue))}});
        fs::remove(dir / "adapter_config.json");
        if (c.config) writeText(dir / "adapter_config.json", c.config);
        auto e = loraErrorOf([&] { LoRAWeightLoader::load(dir / "a.safetensors"); });
        EXPECT_EQ(e.kind(), LoRAError::Kind::invalidFormat) << c.description;
        // The message names the translated target, layers.0.attention.to_q.weight, and not the
        // tensor of the half that was at fault.
        EXPECT_EQ(e.description(), c.description);
    }
}

// Unlike loading, validating does not throw for a missing, pairless or unreadable file: each
// outcome comes back in the result, with a message only when the file is not valid.
TEST(LoRAWeightLoader, ValidatesFiles) {
    TempDir dir;
    std::map<std::string, std::vector<int>> shapes;
    for (int i = 0; i < 240; ++i) {
        // The diffusion_model prefix is one more that has to be stripped. The reported target
        // layers also lack the ".weight" ending that the keys of loaded weights carry.
        auto base = "diffusion_model.layers." + std::to_string(i) + ".attention.to_q";
        shapes[base + ".lora_down.weight"] = {16, 64};
        shapes[base + ".lora_up.weight"] = {64, 16};
    }
    auto result = LoRAWeightLoader::validate(writeAdapter(dir / "big.safetensors", shapes));
    EXPECT_TRUE(result.isValid);
    EXPECT_EQ(result.rank, 16);
    EXPECT_EQ(result.targetLayers.size(), 240u);
    EXPECT_EQ(result.targetLayers.front(), "layers.0.attention.to_q");
    EXPECT_EQ(result.estimatedMemoryMB, 112);
    EXPECT_FALSE(result.errorMessage);

    EXPECT_EQ(LoRAWeightLoader::validate(dir / "none.safetensors"),
              LoRAValidationResult::invalid("File not found: " + (dir / "none.safetensors").string()));
    // A single half is not enough to be valid, just as in loading, but the wording of the message
    // differs from the one the loader throws.
    auto onlyDown = writeAdapter(dir / "down.safetensors", {{"a.lora_down.weight", {4, 8}}});
    EXPECT_EQ(LoRAWeightLoader::validate(onlyDown),
              LoRAValidationResult::invalid("Not a valid LoRA file: missing lora_down/lora_up weight pairs"));
    writeText(dir / "corrupt.safetensors", "xx");
    auto corrupt = LoRAWeightLoader::validate(dir / "corrupt.safetensors");
    EXPECT_FALSE(corrupt.isValid);
    // Searching backwards from position 0 is a "starts with" test. Only the prefix is fixed,
    // because the rest depends on what went wrong while reading.
    EXPECT_EQ(corrupt.errorMessage->rfind("Failed to read LoRA file: ", 0), 0u);
}

// A hub source whose id is the path of an existing folder is looked up on disk, so the folder
// cases below need no hub at all.
TEST(LoRAWeightLoader, ResolvesLocalFilesAndFolders) {
    TempDir dir;
    auto missing = loraErrorOf([&] { LoRAWeightLoader::resolveSource(LoRASource::local(dir / "x.safetensors")); });
    EXPECT_EQ(missing.description(), "LoRA file not found: " + (dir / "x.safetensors").string());

    auto folder = dir / "styles";
    // The contents are not real tensors. That is enough here, because resolving yields a path and
    // leaves the parsing to load.
    writeText(folder / "a.safetensors", "a");
    writeText(folder / "notes.txt", "n");
    writeText(dir / "outside.safetensors", "secret");
    auto resolve = [&](std::optional<std::string> name) {
        return LoRAWeightLoader::resolveSource(LoRASource::huggingFace(folder.string(), name));
    };
    // A named file that exists is returned whatever its extension. If the name is missing, the
    // folder's .safetensors file is used instead, never notes.txt.
    EXPECT_EQ(resolve("notes.txt"), folder / "notes.txt");
    EXPECT_EQ(resolve("missing.safetensors"), folder / "a.safetensors");
    // A name that leaves the folder counts as missing: the folder's own file is used.
    std::vector<std::string> escaping = {"../outside.safetensors", (dir / "outside.safetensors").string(),
                                         "sub/../../outside.safetensors", "./a.safetensors/../../outside.safetensors"};
    // The four names cover a parent step, an absolute path, and climbs through a missing folder
    // and through a file name. Their target exists, so a bare existence check would return it; the
    // lookup has to test that the path stays inside the folder.
    for (const auto& name : escaping) EXPECT_EQ(resolve(name), folder / "a.safetensors") << name;

    TempDir empty;
    // With nothing to fall back on, an escaping name ends in the error for an empty folder, and
    // the message gives the folder rather than the name.
    auto none = loraErrorOf(
        [&] { LoRAWeightLoader::resolveSource(LoRASource::huggingFace(empty.path().string(), "../x.safetensors")); });
    EXPECT_EQ(none.kind(), LoRAError::Kind::noSafetensorsFound);
    EXPECT_EQ(none.description(), "No .safetensors files found in " + empty.path().string());

    // A file is not a folder: the listing fails and is reported as a failed download.
    auto notFolder = loraErrorOf(
        [&] { LoRAWeightLoader::resolveSource(LoRASource::huggingFace((folder / "a.safetensors").string())); });
    EXPECT_EQ(notFolder.kind(), LoRAError::Kind::downloadFailed);

    // No hub is started for this test, so the endpoint points at a local port. The expected text
    // nests the inner error in the outer one: the id in quotes, then the reason.
    HubEnvironment env("http://127.0.0.1:9");
    auto unknown = loraErrorOf([&] { LoRAWeightLoader::resolveSource(LoRASource::huggingFace("not a repo")); });
    EXPECT_EQ(unknown.description(), "Failed to download LoRA 'not a repo': Model not found: not a repo");
}

// The steps build on one another through the shared cache: a first download, a hit while the hub
// fails, a fallback to a cached file, and a fetch once the hub answers again. Changing their order
// changes what each one proves.
TEST(LoRAWeightLoader, DownloadsFromTheHubAndLoads) {
    TempDir scratch;
    auto adapterBytes =
        readText(writeAdapter(scratch / "s.safetensors", {{"layers.0.attention.to_q.lora_A.weight", {8, 64}},
                                                          {"layers.0.attention.to_q.lora_B.weight", {64, 8}}}));
    FakeHub hub;
    hub.addRepo("owner/style", std::string(40, 'a'),
                {{"style.safetensors", adapterBytes}, {"other.safetensors", adapterBytes}, {"README.md", "r"}});
    HubEnvironment env(hub.endpoint());

    // The part of the id after the colon is the revision. It must reach the hub as a path segment
    // and not as part of the repository name, which the search for "/revision/dev" confirms.
    auto lora = LoRAWeightLoader::load(LoRAConfiguration::huggingFace("owner/style:dev", "style.safetensors", 0.7f));
    EXPECT_EQ(lora.rank, 8);
    EXPECT_EQ(lora.layerCount(), 1);
    bool askedForDev = false, fetchedOther = false;
    for (auto& request : hub.requests()) {
        askedForDev = askedForDev || request.find("/revision/dev") != std::string::npos;
        fetchedOther = fetchedOther || request.find("other.safetensors") != std::string::npos;
    }
    EXPECT_TRUE(askedForDev);
    EXPECT_FALSE(fetchedOther);  // only the named file is downloaded

    // Now cached: found again without the hub, whatever the revision asked for.
    hub.failWith(500);
    auto file = LoRAWeightLoader::resolveSource(LoRASource::huggingFace("owner/style:other", "style.safetensors"));
    EXPECT_EQ(file.filename(), "style.safetensors");
    // Another file of the cached repository is fetched, not stood in for by the
    // one already there; when it cannot be, the cached files still serve.
    EXPECT_EQ(LoRAWeightLoader::resolveSource(LoRASource::huggingFace("owner/style", "other.safetensors")).filename(),
              "style.safetensors");
    // Failure 0 lets the hub answer again. The same request now gets the real file, so the earlier
    // fallback was not remembered as its answer.
    hub.failWith(0);
    EXPECT_EQ(LoRAWeightLoader::resolveSource(LoRASource::huggingFace("owner/style", "other.safetensors")).filename(),
              "other.safetensors");

    // A named file that escapes is not sent to the hub; the repository's own files are fetched.
    hub.addRepo("owner/fresh", std::string(40, 'b'), {{"w.safetensors", adapterBytes}});
    auto fallback = LoRAWeightLoader::resolveSource(LoRASource::huggingFace("owner/fresh", "../../x.safetensors"));
    EXPECT_EQ(fallback.filename(), "w.safetensors");
    // The whole request log is searched, earlier steps included. This works because none of the
    // served names, style, other and w, ends in an x before the extension.
    for (auto& request : hub.requests()) EXPECT_EQ(request.find("x.safetensors"), std::string::npos) << request;
}

TEST(LoRAWeightLoader, HubFailuresAreWrapped) {
    FakeHub hub;
    HubEnvironment env(hub.endpoint());
    hub.failWith(401);
    auto denied = loraErrorOf([&] { LoRAWeightLoader::resolveSource(LoRASource::huggingFace("owner/private")); });
    EXPECT_EQ(denied.kind(), LoRAError::Kind::downloadFailed);
    EXPECT_EQ(denied.description(),
              "Failed to download LoRA 'owner/private': Model 'owner/private' not found or requires authentication");
    // The original error travels as an exception pointer, and rethrowing it is the way to look
    // inside. An underlying error of another type would escape this handler and fail the test.
    try {
        std::rethrow_exception(denied.underlying());
    } catch (const ModelResolutionError& e) {
        EXPECT_EQ(e.kind(), ModelResolutionError::Kind::authorizationRequired);
    }
}

}  // namespace
