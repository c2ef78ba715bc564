/*
 * Runs the Qwen tokenizer against two golden folders: "bpe", which holds a tokenizer.json, and
 * "pair", which holds vocab.json and merges.txt. Cases that need a damaged or altered folder copy
 * a golden one into a temporary directory, edit the copy and load that, so the goldens stay as
 * they are. Encoded batches come back as MLX arrays; the row helper turns one row into plain ids
 * plus the count of ones in its mask, and most id comparisons rest on that. Load errors are
 * compared by the case carried in the exception.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/support/error.h"
#include "engine/tokenizer/qwen_tokenizer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
using zimage::QwenTokenizer;
using zimage::QwenTokenizerError;
using Json = nlohmann::ordered_json;

// QUORVANE_TEST_DATA has to be defined by the build as a path to the test data root.
const fs::path kData = fs::path(QUORVANE_TEST_DATA) / "tokenizer";

// The file is read again on each call. If it cannot be opened, the parser sees empty input and
// throws, so the calling test fails instead of passing with no cases.
Json goldens() {
    std::ifstream file(kData / "goldens.json");
    return Json::parse(file);
}

// MLX arrays are lazy, so the array must be evaluated before its data pointer is read. The
// elements are read as int32_t without a conversion, so the caller has to pass an int32 array.
std::vector<int> values(mx::array a) {
    mx::eval(a);
    return {a.data<int32_t>(), a.data<int32_t>() + a.size()};
}

/// Row `r` of a batch as ids, and the number of ones in its mask.
std::pair<std::vector<int>, int> row(const zimage::QwenTokenBatch& batch, int r) {
    // Both arrays are flattened row by row, so row r covers the elements from r * n up to (r + 1)
    // * n. With n = 40, row 1 is elements 40 to 79.
    const int n = batch.inputIds.shape(1);
    std::vector<int> ids = values(batch.inputIds), mask = values(batch.attentionMask);
    std::vector<int> rowIds(ids.begin() + r * n, ids.begin() + (r + 1) * n);
    int ones = 0;
    for (int i = r * n; i < (r + 1) * n; ++i) ones += mask[i];
    return {rowIds, ones};
}

/// A copy of a golden tokenizer folder.
void copyFolder(const fs::path& from, const fs::path& to) {
    // The target may already exist, as a TempDir root does, and files of the same name in it are
    // overwritten.
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Parses the folder's tokenizer_config.json, lets the callback change it in place and writes it
// back. Call it on a copied folder, never on the goldens.
void editConfig(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json config;
    {
        // The inner scope closes the input stream before the same file is written below.
        std::ifstream in(folder / "tokenizer_config.json");
        config = nlohmann::json::parse(in);
    }
    edit(config);
    writeText(folder / "tokenizer_config.json", config.dump());
}

// Runs the body and returns the case of the QwenTokenizerError it throws. Another exception type
// passes through and fails the test in GoogleTest. If nothing is thrown, the failure is recorded
// first, so the value returned after it cannot make a test pass even when it equals the expected
// case.
template <class F>
QwenTokenizerError::Case failureOf(F&& body) {
    try {
        body();
    } catch (const QwenTokenizerError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no QwenTokenizerError";
    return QwenTokenizerError::Case::padTokenMissing;
}

TEST(QwenTokenizer, VocabularyFilesBuildThePlainByteLevelTree) {
    nlohmann::json data = zimage::qwenTokenizerDataFromVocabulary(kData / "pair");
    EXPECT_EQ(
        data["preTokenizer"],
        (nlohmann::json{{"type", "ByteLevel"}, {"addPrefixSpace", false}, {"trimOffsets", true}, {"useRegex", true}}));
    EXPECT_EQ(data["decoder"], (nlohmann::json{{"type", "ByteLevel"}}));
    EXPECT_FALSE(data.contains("normalizer"));
    // The two entries are the vocab and the merges, both read further down.
    EXPECT_EQ(data["model"].size(), 2u);
    ASSERT_EQ(data["addedTokens"].size(), 6u);
    for (const auto& token : data["addedTokens"]) {
        // Indexing a mutable json object with an absent key yields null, so an added token that is
        // missing from the vocab fails this comparison with its id.
        EXPECT_EQ(data["model"]["vocab"][token["content"].get<std::string>()], token["id"]);
        EXPECT_EQ(token["special"], true);
        EXPECT_EQ(token["lstrip"], false);
    }

    // Comment line, blank-only line and empty last line are dropped.
    TempDir dir;
    copyFolder(kData / "pair", dir.path());
    std::ifstream in(kData / "pair" / "merges.txt");
    std::string merges((std::istreambuf_iterator<char>(in)), {});
    // The golden's own first line is cut off and replaced by a version comment and a line of
    // spaces; the extra newline at the end makes an empty last line. The merges must come out as
    // from the unedited file.
    writeText(dir / "merges.txt", "#version: 0.2\n   \n" + merges.substr(merges.find('\n') + 1) + "\n");
    nlohmann::json edited = zimage::qwenTokenizerDataFromVocabulary(dir.path());
    EXPECT_EQ(edited["model"]["merges"], data["model"]["merges"]);
    // Each merge ends in a newline and the header line accounts for the one subtracted: a header
    // and three merges give four newlines and three merges.
    EXPECT_EQ(data["model"]["merges"].size(), static_cast<size_t>(std::count(merges.begin(), merges.end(), '\n') - 1));
}

TEST(QwenTokenizer, BothRoutesEncodeAsTheReferenceLibrary) {
    QwenTokenizer fromData = QwenTokenizer::load(kData / "bpe");
    QwenTokenizer fromVocabulary = QwenTokenizer::load(kData / "pair");
    Json g = goldens();
    // Encodes one text and drops the padding by keeping as many leading ids as the mask has ones,
    // which works because padding sits at the end of the row. Texts of more than 64 tokens would
    // be cut.
    auto plain = [](const QwenTokenizer& t, const std::string& text) {
        auto batch = t.encodePlain({text}, 64);
        auto [ids, ones] = row(batch, 0);
        ids.resize(ones);
        return ids;
    };
    // These cases hold the vocabulary route to ids stored in the goldens. The loop after it
    // compares the two routes only with each other.
    for (const Json& c : g["pair_encode"]) {
        SCOPED_TRACE(c["text"].get<std::string>());
        EXPECT_EQ(plain(fromVocabulary, c["text"]), c["ids"].get<std::vector<int>>());
    }
    for (const Json& text : g["shared_texts"]) {
        SCOPED_TRACE(text.get<std::string>());
        EXPECT_EQ(plain(fromData, text), plain(fromVocabulary, text));
    }
    // The pre-tokenizers differ by design on newline runs and decomposed accents.
    EXPECT_NE(plain(fromData, "one\n\nfour"), plain(fromVocabulary, "one\n\nfour"));
    EXPECT_NE(plain(fromData, "Cafe\u0301"), plain(fromVocabulary, "Cafe\u0301"));
    EXPECT_EQ(fromData.decode(plain(fromData, "日本 <|im_end|>")), "日本 <|im_end|>");
}

TEST(QwenTokenizer, LoadsFromTheSnapshotOrTheTokenizerFolder) {
    TempDir dir;
    // This makes the layout of a snapshot, with the tokenizer in a subfolder. Loading must work
    // from the parent as well as from the subfolder itself.
    copyFolder(kData / "pair", dir / "tokenizer");
    QwenTokenizer fromSnapshot = QwenTokenizer::load(dir.path());
    QwenTokenizer fromFolder = QwenTokenizer::load(dir / "tokenizer");
    EXPECT_EQ(fromSnapshot.padTokenId(), fromFolder.padTokenId());
    // "pad_token" as an object; "model_max_length" 1e30 is not an integer.
    EXPECT_EQ(fromSnapshot.maxLength(), 131072);
    // A length given to load takes precedence over the one from the configuration.
    EXPECT_EQ(QwenTokenizer::load(dir.path(), 512).maxLength(), 512);
    // Vision ids come from "added_tokens.json" only.
    EXPECT_TRUE(fromSnapshot.imageTokenId() && fromSnapshot.visionStartTokenId() && fromSnapshot.visionEndTokenId());
    QwenTokenizer withoutAdded = QwenTokenizer::load(kData / "bpe");
    // Joined by "or", so a single id being present is enough to fail the check.
    EXPECT_FALSE(withoutAdded.imageTokenId() || withoutAdded.visionStartTokenId() || withoutAdded.visionEndTokenId());

    // "tokenizer.json" wins over a broken vocab.json/merges.txt pair.
    TempDir both;
    copyFolder(kData / "bpe", both.path());
    writeText(both / "vocab.json", "[1, 2]");
    writeText(both / "merges.txt", "\xff\xfe");
    EXPECT_NO_THROW(QwenTokenizer::load(both.path()));
}

TEST(QwenTokenizer, LoadFailuresNameTheirCase) {
    using Case = QwenTokenizerError::Case;
    TempDir dir;
    EXPECT_EQ(failureOf([&] { QwenTokenizer::load(dir / "missing"); }), Case::directoryNotFound);
    // The directory exists but is empty, which is a different case from a directory that is
    // absent.
    EXPECT_EQ(failureOf([&] { QwenTokenizer::load(dir.path()); }), Case::fileNotFound);

    copyFolder(kData / "pair", dir.path());
    fs::remove(dir / "merges.txt");
    // Written out instead of using failureOf because the path in the error is checked too: with
    // half of the pair gone, the error names tokenizer.json.
    try {
        QwenTokenizer::load(dir.path());
        ADD_FAILURE();
    } catch (const QwenTokenizerError& e) {
        EXPECT_EQ(e.kind(), Case::fileNotFound);
        EXPECT_EQ(e.path().filename(), "tokenizer.json");
    }

    TempDir list;
    copyFolder(kData / "pair", list.path());
    // An empty list is valid JSON but not a token map, and the load reports it as it does an
    // absent file.
    writeText(list / "vocab.json", "[]");
    EXPECT_EQ(failureOf([&] { QwenTokenizer::load(list.path()); }), Case::fileNotFound);

    // A merge nested a million deep: naming it in the error printed it level by level.
    TempDir deep;
    copyFolder(kData / "bpe", deep.path());
    {
        nlohmann::json data = nlohmann::json::parse(quorvane::testing::readText(deep / "tokenizer.json"));
        // The empty array only marks the place in the dumped text where the nested brackets go.
        // Splicing them in as text means no json value of that depth is built here.
        data["model"]["merges"].push_back(nlohmann::json::array());
        std::string text = data.dump();
        text.replace(text.rfind("[]"), 2, std::string(1'000'000, '[') + std::string(1'000'000, ']'));
        writeText(deep / "tokenizer.json", text);
    }
    EXPECT_THROW(QwenTokenizer::load(deep.path()), zimage::JSONDecodingError);

    TempDir noPad;
    copyFolder(kData / "bpe", noPad.path());
    // Here the key is gone altogether. A pad token that is named but unknown leads to the fallback
    // tested below instead.
    editConfig(noPad.path(), [](nlohmann::json& c) { c.erase("pad_token"); });
    EXPECT_EQ(failureOf([&] { QwenTokenizer::load(noPad.path()); }), Case::padTokenMissing);

    // Without its added tokens the chat markup would be split into ordinary pieces.
    TempDir noChatTokens;
    copyFolder(kData / "bpe", noChatTokens.path());
    {
        nlohmann::json data = nlohmann::json::parse(quorvane::testing::readText(noChatTokens / "tokenizer.json"));
        data["added_tokens"] = nlohmann::json::array();
        writeText(noChatTokens / "tokenizer.json", data.dump());
    }
    EXPECT_EQ(failureOf([&] { QwenTokenizer::load(noChatTokens.path()); }), Case::chatTokenMissing);
}

// When the configured pad token is not in the vocabulary, the end token is tried, then the begin
// token; if neither is usable the load fails with padTokenNotInVocabulary.
TEST(QwenTokenizer, PadTokenFallsBackToEndThenBeginToken) {
    struct Case {
        const char* name;
        nlohmann::json eos, bos;
        std::optional<std::string> expectedToken;  // nothing: padTokenNotInVocabulary
    };
    const Case cases[] = {
        {"end token", "<|im_end|>", "<|im_start|>", "<|im_end|>"},
        {"begin token", nullptr, "<|im_start|>", "<|im_start|>"},
        {"neither", nullptr, nullptr, std::nullopt},
    };
    // Loaded from the unedited folder, it supplies the expected ids independently of the edited
    // configuration.
    QwenTokenizer reference = QwenTokenizer::load(kData / "bpe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        copyFolder(kData / "bpe", dir.path());
        editConfig(dir.path(), [&](nlohmann::json& config) {
            config["pad_token"] = "<|not a token|>";
            config["eos_token"] = c.eos;
            config["bos_token"] = c.bos;
        });
        if (!c.expectedToken) {
            EXPECT_EQ(failureOf([&] { QwenTokenizer::load(dir.path()); }),
                      QwenTokenizerError::Case::padTokenNotInVocabulary);
            continue;
        }
        // Each expected token is a single added token, so a row of length 1 holds exactly its id.
        auto ids = row(reference.encodePlain({*c.expectedToken}, 1), 0).first;
        EXPECT_EQ(QwenTokenizer::load(dir.path()).padTokenId(), ids.at(0));
    }
}

TEST(QwenTokenizer, BatchesArePaddedAndCutToTheEffectiveLength) {
    QwenTokenizer tokenizer = QwenTokenizer::load(kData / "bpe", 40);
    const Json chat = goldens()["chat"][0];
    const std::vector<int> templated = chat["ids"];
    const std::string prompt = chat["messages"][0]["content"];
    const int pad = tokenizer.padTokenId();

    struct Case {
        const char* name;
        std::vector<std::string> prompts;
        std::optional<int> maxLength;
        // The smaller of the call's length and the tokenizer's 40, whatever the prompts' own
        // length: 512 gives 40, 32 gives 32, and no value gives 40.
        int expectedLength;
    };
    const Case cases[] = {
        {"call length", {prompt, "a"}, 32, 32}, {"above the tokenizer's", {prompt}, 512, 40},
        {"absent", {prompt}, std::nullopt, 40}, {"shorter than the template", {prompt}, 5, 5},
        {"zero", {prompt, "b"}, 0, 0},          {"no prompts", {}, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = tokenizer.encodeChat(c.prompts, c.maxLength);
        // The shape holds even for empty batches: two prompts at length 0 give {2, 0}, and no
        // prompts at length 16 give {0, 16}. It is asserted because the code below reads rows by
        // these sizes.
        ASSERT_EQ(batch.inputIds.shape(), (mx::Shape{static_cast<int>(c.prompts.size()), c.expectedLength}));
        ASSERT_EQ(batch.attentionMask.shape(), batch.inputIds.shape());
        EXPECT_EQ(batch.inputIds.dtype(), mx::int32);
        EXPECT_EQ(batch.attentionMask.dtype(), mx::int32);
        if (c.prompts.empty()) continue;
        auto [ids, ones] = row(batch, 0);
        // A row starts with the templated ids, cut at the end if they do not fit and filled with
        // pad otherwise. At length 5 that is the first five template tokens, five ones and no
        // padding.
        const int kept = std::min<int>(templated.size(), c.expectedLength);
        EXPECT_EQ(ones, kept);
        std::vector<int> expected(templated.begin(), templated.begin() + kept);
        expected.resize(c.expectedLength, pad);
        EXPECT_EQ(ids, expected);
        // The second prompt is one letter, so its row must have fewer ones. At length 0 both
        // counts are 0 and the comparison would fail.
        if (c.prompts.size() > 1 && c.expectedLength > 0) {
            EXPECT_GT(ones, row(batch, 1).second);
        }
    }
}

TEST(QwenTokenizer, FramedEncodingKeepsPrefixAndClosingText) {
    QwenTokenizer tokenizer = QwenTokenizer::load(kData / "bpe");
    const int prefix = tokenizer.templateTokenCount();
    // The limit of 4096 leaves ample room for these short texts, so the ids come back uncut once
    // the padding is removed.
    auto plain = [&](const std::string& text) {
        auto [ids, ones] = row(tokenizer.encodePlain({text}, 4096), 0);
        ids.resize(ones);
        return ids;
    };
    const std::vector<int> prefixIds = plain(QwenTokenizer::editingPrefix);
    const std::vector<int> suffixIds = plain(QwenTokenizer::closingText);
    const std::vector<int> promptIds = plain("A lighthouse at dusk");
    // The template count covers the editing prefix alone, not the closing text.
    ASSERT_EQ(prefix, static_cast<int>(prefixIds.size()));

    // Long enough: prefix, prompt, closing text, padding.
    const int whole = prefix + static_cast<int>(promptIds.size() + suffixIds.size());
    // Three positions more than needed, so the row must end in exactly three pad ids. Without a
    // negative prompt the positive one is row 0.
    auto [ids, ones] = row(tokenizer.encode("A lighthouse at dusk", std::nullopt, whole + 3), 0);
    EXPECT_EQ(ones, whole);
    std::vector<int> expected = prefixIds;
    expected.insert(expected.end(), promptIds.begin(), promptIds.end());
    expected.insert(expected.end(), suffixIds.begin(), suffixIds.end());
    expected.resize(whole + 3, tokenizer.padTokenId());
    EXPECT_EQ(ids, expected);

    // Too long: the prompt loses its last tokens, the framing stays whole.
    auto [cut, cutOnes] = row(tokenizer.encode({"A lighthouse at dusk"}, whole - 2), 0);
    EXPECT_EQ(cutOnes, whole - 2);
    // Compares from the back, so the row must end with the closing text. That works only because a
    // row this short has no padding after it.
    EXPECT_TRUE(std::equal(suffixIds.rbegin(), suffixIds.rend(), cut.rbegin()));
    EXPECT_TRUE(std::equal(prefixIds.begin(), prefixIds.end(), cut.begin()));
    // Shorter than the framing: the first N tokens.
    EXPECT_EQ(row(tokenizer.encode({"x"}, 3), 0).first, std::vector<int>(prefixIds.begin(), prefixIds.begin() + 3));

    // The negative prompt is row 0.
    auto pair = tokenizer.encode("positive", std::string("negative"), 600);
    ASSERT_EQ(pair.inputIds.shape(0), 2);
    // The single encodings use the same length of 600, so the padding matches as well and whole
    // rows can be compared.
    EXPECT_EQ(row(pair, 0).first, row(tokenizer.encode({"negative"}, 600), 0).first);
    EXPECT_EQ(row(pair, 1).first, row(tokenizer.encode({"positive"}, 600), 0).first);
    EXPECT_EQ(tokenizer.encode("positive", std::nullopt, 600).inputIds.shape(0), 1);
}

TEST(QwenTokenizer, GenerationMessagesAreFramedInOrder) {
    QwenTokenizer tokenizer = QwenTokenizer::load(kData / "bpe");
    std::vector<nlohmann::json> messages = {
        {{"role", "system"}, {"content", "Rewrite."}},
        {{"role", "user"}, {"content", 7}},  // not text: skipped
        {{"role", "user"}, {"content", "一只猫"}},
    };
    // The result is a plain id list that ends with an opened assistant turn, ready for the model
    // to continue.
    std::vector<int> ids = tokenizer.encodeChatForGeneration(messages);
    EXPECT_EQ(tokenizer.decode(ids),
              "<|im_start|>system\nRewrite.<|im_end|>\n<|im_start|>user\n一只猫<|im_end|>\n<|im_start|>assistant\n");
    // A limit keeps the first ids, so the assistant opening at the end is what gets lost first.
    EXPECT_EQ(tokenizer.encodeChatForGeneration(messages, 3), std::vector<int>(ids.begin(), ids.begin() + 3));
    EXPECT_EQ(tokenizer.eosTokenId(), row(tokenizer.encodePlain({"<|im_end|>"}, 1), 0).first.at(0));
}

}  // namespace
