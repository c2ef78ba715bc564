/*
 * Checks a tree of modules through dotted paths: listing its parameters, nesting and flattening
 * them, updating them, zeroing them and swapping child layers, plain or quantized. Net and Block
 * register their members by name in their constructors. Tests then act through a path and read the
 * C++ member directly, which shows that both refer to the same thing. Tests that use Net build a
 * new one, so no change carries over. The last tests call linear and embedding layers directly and
 * compare quantized results with float ones.
 */
#include <gtest/gtest.h>

#include "kit/nn/embedding.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"
#include "kit/nn/quantize.h"
#include "kit/nn/quantized_embedding.h"
#include "kit/nn/quantized_linear.h"

namespace mx = mlx::core;
using namespace kit::nn;

namespace {

// Linear(64, 32) has a weight of shape {32, 64}, output size first, and the norm's 32 matches that
// output. A block adds three parameters: proj.weight, proj.bias and norm.weight.
struct Block : Module {
    std::shared_ptr<Linear> proj = std::make_shared<Linear>(64, 32);
    std::shared_ptr<RMSNorm> norm = std::make_shared<RMSNorm>(32);
    Block() {
        registerModule("proj", proj);
        registerModule("norm", norm);
    }
};

// The order of the register calls matters, because tests compare the listed paths as ordered
// vectors. Moving a call in the constructor changes those expectations.
struct Net : Module {
    std::shared_ptr<Embedding> embed = std::make_shared<Embedding>(10, 64);
    std::vector<std::shared_ptr<Block>> layers{std::make_shared<Block>(), std::make_shared<Block>()};
    // The key starts with a digit but is not a list index, so it must survive as a dictionary key.
    // Without a bias the layer adds just one parameter.
    std::map<std::string, std::shared_ptr<Linear>> embedders{{"2-1", std::make_shared<Linear>(64, 64, false)}};
    // It is registered while null: it adds nothing to the listings, yet its path can still be
    // filled by replaceModules.
    std::shared_ptr<Linear> extra;  // optional, absent
    mx::array pad = mx::zeros({1, 64});
    Net() {
        registerParameter("pad", pad);
        registerModule("embed", embed);
        registerModuleList("layers", layers);
        registerModuleDict("embedders", embedders);
        registerModule("extra", extra);
    }
};

// Keeps order and duplicates, so comparing two results also checks the order of the walk.
std::vector<std::string> keys(const Module::NamedParameters& ps) {
    std::vector<std::string> out;
    for (auto& [k, v] : ps) out.push_back(k);
    return out;
}

TEST(NnModule, ListsParametersByDottedPath) {
    Net net;
    // The net's own parameter comes first, then the children in registration order: 1 for pad, 1
    // for embed, 3 for each of two blocks and 1 for embedders, 9 in all.
    EXPECT_EQ(keys(net.parameters()),
              (std::vector<std::string>{"pad", "embed.weight", "layers.0.proj.weight", "layers.0.proj.bias",
                                        "layers.0.norm.weight", "layers.1.proj.weight", "layers.1.proj.bias",
                                        "layers.1.norm.weight", "embedders.2-1.weight"}));
    std::vector<std::string> modulePaths;
    for (auto& [p, m] : net.modules()) modulePaths.push_back(p);
    // A parent precedes its children. The root, the bare containers "layers" and "embedders", and
    // the null child get no entry.
    EXPECT_EQ(modulePaths, (std::vector<std::string>{"embed", "layers.0", "layers.0.proj", "layers.0.norm", "layers.1",
                                                     "layers.1.proj", "layers.1.norm", "embedders.2-1"}));
}

TEST(NnModule, DictionaryKeyRoundTripsThroughFlattenAndUnflatten) {
    Net net;
    auto flat = net.parameters();
    auto tree = unflatten(flat);
    ASSERT_EQ(tree.kind, ParameterTree::Kind::dictionary);
    // The keys 0 and 1 under "layers" turn into a list, while "2-1" keeps its parent a dictionary.
    EXPECT_EQ(tree.dictionary.at("layers").kind, ParameterTree::Kind::list);
    const auto& embedders = tree.dictionary.at("embedders");
    ASSERT_EQ(embedders.kind, ParameterTree::Kind::dictionary);
    EXPECT_EQ(embedders.dictionary.count("2-1"), 1u);
    auto back = flatten(tree);
    // Sets drop the order, so only the path names have to survive the round trip.
    std::set<std::string> a, b;
    for (auto& [k, v] : flat) a.insert(k);
    for (auto& [k, v] : back) b.insert(k);
    EXPECT_EQ(a, b);
    // And a nested tree updates a module.
    Net other;
    other.update(tree);
    EXPECT_TRUE(mx::array_equal(other.embedders.at("2-1")->weight, net.embedders.at("2-1")->weight).item<bool>());
}

TEST(NnModule, UpdateChecksShapesAndIgnoresUnknownPaths) {
    Net net;
    auto before = net.layers[1]->proj->weight;
    // A wrong shape fails the whole update; nothing changes.
    std::map<std::string, mx::array> bad{{"layers.1.proj.weight", mx::ones({32, 64})},
                                         {"layers.0.proj.weight", mx::ones({31, 64})}};
    // The entry for layers.1 has the right shape and the one for layers.0 has 31 rows instead of
    // 32. Checking layers.1 afterwards shows that the valid entry was not applied either.
    EXPECT_THROW(net.update(bad, UpdateCheck::shapes), UpdateError);
    EXPECT_TRUE(mx::array_equal(net.layers[1]->proj->weight, before).item<bool>());

    // Unknown paths are ignored; parameters without a tensor keep their values.
    auto normBefore = net.layers[0]->norm->weight;
    // Index 7 is past the two blocks, so its shape {3} has no parameter to be compared with.
    std::map<std::string, mx::array> good{{"layers.1.proj.weight", mx::ones({32, 64})},
                                          {"layers.7.proj.weight", mx::ones({3})},
                                          {"nowhere", mx::ones({1})}};
    net.update(good, UpdateCheck::shapes);
    EXPECT_TRUE(mx::array_equal(net.layers[1]->proj->weight, mx::ones({32, 64})).item<bool>());
    EXPECT_TRUE(mx::array_equal(net.layers[0]->norm->weight, normBefore).item<bool>());

    // Stricter checks on request.
    EXPECT_THROW(net.update(good, UpdateCheck::noUnusedKeys), UpdateError);
    // An empty map sets no parameter at all, which is an error under this check.
    EXPECT_THROW(net.update(std::map<std::string, mx::array>{}, UpdateCheck::allParametersSet), UpdateError);
    // Without the shape check a differently shaped tensor is taken as is.
    net.update(std::map<std::string, mx::array>{{"pad", mx::ones({2, 64})}}, UpdateCheck::none);
    EXPECT_EQ(net.pad.shape(), (mx::Shape{2, 64}));
}

TEST(NnModule, ReplaceModulesAtPaths) {
    Net net;
    auto replacement = std::make_shared<Linear>(64, 32, false);
    net.replaceModules({{"layers.1.proj", replacement}, {"extra", std::make_shared<Linear>(2, 2)}});
    // Compares pointers: the net holds the very object passed in, not a copy.
    EXPECT_EQ(net.layers[1]->proj, replacement);
    ASSERT_TRUE(net.extra);
    EXPECT_FALSE(net.layers[1]->proj->bias.has_value());
    // Unlike update with the shape check, an unknown path is an error here.
    EXPECT_THROW(net.replaceModules({{"layers.5.proj", replacement}}), UpdateError);
    // A norm cannot sit where a linear layer belongs.
    EXPECT_THROW(net.replaceModules({{"layers.0.proj", std::make_shared<RMSNorm>(4)}}), UpdateError);
}

TEST(NnModule, ZeroViewsKeepShapesAndDtypesAndHoldOneElementEach) {
    Net net;
    // Gives one parameter a different dtype, so a reset that used a single dtype for the whole net
    // would fail.
    net.layers[0]->proj->weight = mx::astype(net.layers[0]->proj->weight, mx::bfloat16);
    auto before = net.parameters();
    net.resetParametersToZeroViews();
    auto after = net.parameters();
    ASSERT_EQ(keys(after), keys(before));  // the absent optional child stays absent
    // Pairing by index is valid because the key lists were just asserted equal, order included.
    for (size_t i = 0; i < after.size(); ++i) {
        const auto& [path, value] = after[i];
        EXPECT_EQ(value.shape(), before[i].second.shape()) << path;
        EXPECT_EQ(value.dtype(), before[i].second.dtype()) << path;
        // MLX arrays are lazy, so the buffer must exist before data_size can be read. That counts
        // stored elements, not the shape's: a {32, 64} weight has 2048 logical elements but one
        // stored.
        mx::eval(value);
        EXPECT_EQ(value.data_size(), 1u) << path;
        EXPECT_EQ(mx::astype(mx::max(mx::abs(value)), mx::float32).item<float>(), 0.0f) << path;
    }
    // Loaded weights then replace them as usual.
    auto loaded = mx::ones({32, 64});
    net.update(Module::NamedParameters{{"layers.1.proj.weight", loaded}});
    // Equal ids mean the member holds the loaded array itself, with no copy or cast in between.
    EXPECT_EQ(net.layers[1]->proj->weight.id(), loaded.id());
}

TEST(NnQuantize, SwapsExactlyTheAnsweredLayers) {
    Net net;
    std::vector<std::string> asked;
    // The callback is asked about linear and embedding layers, not norms. Returning nullopt leaves
    // a layer as it is.
    auto swapped = quantize(net, [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
        asked.push_back(path);
        if (path == "layers.0.proj" || path == "embed") return QuantizationSpec{64, 8, "affine"};
        return std::nullopt;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"embed", "layers.0.proj", "layers.1.proj", "embedders.2-1"}));
    EXPECT_EQ(swapped, (std::vector<std::string>{"embed", "layers.0.proj"}));
    // The member keeps its declared type Linear, so a cast is needed to see whether a quantized
    // layer now sits behind it.
    EXPECT_NE(std::dynamic_pointer_cast<QuantizedLinear>(net.layers[0]->proj), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<QuantizedLinear>(net.layers[1]->proj), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<QuantizedEmbedding>(net.embed), nullptr);
    auto names = keys(net.parameters());
    EXPECT_NE(std::find(names.begin(), names.end(), "layers.0.proj.scales"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "layers.0.proj.biases"), names.end());
    // The names differ by two letters: "biases" comes from quantization, like "scales", while
    // "bias" is the layer's own and must survive the swap.
    EXPECT_NE(std::find(names.begin(), names.end(), "layers.0.proj.bias"), names.end());
    // A second walk leaves quantized layers alone.
    auto again = quantize(net, [](const std::string&, const Module&) { return QuantizationSpec{}; });
    EXPECT_EQ(again, (std::vector<std::string>{"layers.1.proj", "embedders.2-1"}));
}

TEST(NnQuantize, RefusesSettingsMlxCannotQuantizeWith) {
    // Settings come from a model's manifest as written there; a group size of
    // zero used to stop the process (MLX divides by it).
    for (auto spec : {QuantizationSpec{0, 8, "affine"}, QuantizationSpec{-32, 8, "affine"},
                      QuantizationSpec{64, 0, "affine"}, QuantizationSpec{64, 8, "mxfp4"}}) {
        SCOPED_TRACE(std::to_string(spec.groupSize) + "/" + std::to_string(spec.bits) + "/" + spec.mode);
        // A new net for each setting, so a failed attempt cannot affect the next one.
        Net net;
        // The same setting must be refused by all three ways in: the walk over a net and both
        // constructors.
        EXPECT_THROW(quantize(net, [&](const std::string&, const Module&) { return spec; }), std::invalid_argument);
        EXPECT_THROW(QuantizedLinear(64, 32, false, spec), std::invalid_argument);
        EXPECT_THROW(QuantizedEmbedding(10, 64, spec), std::invalid_argument);
    }
}

TEST(NnEmbedding, RefusesIdsOutsideTheTable) {
    // Token ids come from a tokenizer's own files; one past the table read
    // memory beyond it.
    Embedding plain(10, 64);
    QuantizedEmbedding quantized(10, 64, QuantizationSpec{64, 8, "affine"});
    // Both tables are called through the base type, so the range check must hold for either one.
    for (const Embedding* table : std::vector<const Embedding*>{&plain, &quantized}) {
        SCOPED_TRACE(table->typeName());
        // Ids 0 and 9 are the first and last of the 10 rows. The result adds the row width 64 to
        // the shape of the ids.
        EXPECT_EQ((*table)(mx::array({0, 9, 3}, {1, 3})).shape(), (mx::Shape{1, 3, 64}));
        // 10 is the first id past the table. The bad id sits between two valid ones, and the call
        // itself must throw, before any eval.
        for (int id : {10, -1, 1'000'000'000})
            EXPECT_THROW((*table)(mx::array({2, id, 1}, {1, 3})), std::out_of_range) << id;
    }
}

struct QuantizedCase {
    const char* name;
    QuantizationSpec spec;
    // Upper bound for the largest absolute error divided by the largest absolute float result.
    // With 0.02 and a peak of 5, an error must stay below 0.1.
    float relativeTolerance;
};

class NnQuantizedLayers : public ::testing::TestWithParam<QuantizedCase> {};

TEST_P(NnQuantizedLayers, MatchFloatLayersWithinQuantizationError) {
    const auto& c = GetParam();
    // 256 inputs divide evenly by both group sizes in use, giving 4 groups of 64 or 8 groups of 32
    // per row.
    Linear linear(256, 96);
    // A nonzero bias makes a lost bias visible in the error. The fixed keys make the bias and x
    // repeat from run to run.
    linear.bias = mx::random::normal({96}, mx::float32, mx::random::key(11));
    auto x = mx::random::normal({3, 5, 256}, mx::float32, mx::random::key(12));
    auto quantized = QuantizedLinear::from(linear, c.spec);
    // The size cannot be read off the packed weight: at 8 bits, 256 values fill 64 words of 32
    // bits, and at 4 bits only 32.
    EXPECT_EQ(quantized->inputDims(), 256);
    auto reference = linear(x);
    auto y = (*quantized)(x);
    ASSERT_EQ(y.shape(), reference.shape());
    float scale = mx::max(mx::abs(reference)).item<float>();
    float err = mx::max(mx::abs(mx::subtract(y, reference))).item<float>();
    EXPECT_LT(err / scale, c.relativeTolerance);

    Embedding embedding(40, 256);
    auto qe = QuantizedEmbedding::from(embedding, c.spec);
    auto ids = mx::array({3, 0, 39}, mx::int32);
    auto rows = (*qe)(ids);
    auto exact = embedding(ids);
    EXPECT_LT(mx::max(mx::abs(mx::subtract(mx::astype(rows, mx::float32), exact))).item<float>() /
                  mx::max(mx::abs(exact)).item<float>(),
              c.relativeTolerance);
    // Taking index 0 on axis 0 turns {3, 5, 256} into {5, 256}, whose last size matches the width
    // of the embedding table.
    auto logits = qe->asLinear(mx::take(x, 0, 0));
    auto exactLogits = embedding.asLinear(mx::take(x, 0, 0));
    EXPECT_LT(mx::max(mx::abs(mx::subtract(mx::astype(logits, mx::float32), exactLogits))).item<float>() /
                  mx::max(mx::abs(exactLogits)).item<float>(),
              c.relativeTolerance);
}

// Four bits leave 16 codes per value against 256 for eight, hence the wider tolerance. The names
// become test name suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, NnQuantizedLayers,
                         ::testing::Values(QuantizedCase{"affine8_g64", {64, 8, "affine"}, 0.02f},
                                           QuantizedCase{"affine8_g32", {32, 8, "affine"}, 0.02f},
                                           QuantizedCase{"mxfp4", {32, 4, "mxfp4"}, 0.25f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NnLinear, Bfloat16InputsKeepTheirDtype) {
    Linear linear(32, 16);
    linear.weight = mx::astype(linear.weight, mx::bfloat16);
    linear.bias = mx::astype(*linear.bias, mx::bfloat16);
    auto x = mx::astype(mx::random::normal({2, 32}), mx::bfloat16);
    EXPECT_EQ(linear(x).dtype(), mx::bfloat16);
    // With the weights still in bfloat16, a float32 input decides the result's dtype.
    auto y32 = linear(mx::astype(x, mx::float32));
    EXPECT_EQ(y32.dtype(), mx::float32);
}

}  // namespace
