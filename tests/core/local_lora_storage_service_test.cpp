/*
 * Tests a folder that stores style files: importing, naming, hashing, listing, deleting and
 * clearing up after interrupted imports. An import checks the source, copies it under a hidden
 * name ending in .importing and then renames the copy, so the tests plant such hidden files or
 * kill a process in the middle of the work. The folder does not exist at first; finding it still
 * absent after a refusal proves that nothing was stored. File contents are built byte by byte,
 * which allows broken headers as well as valid ones.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/services/local_lora_storage_service.h"
#include "kit/log/logger.h"
#include "tests/support/killed_child.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using quorvane::testing::makeSpecialFile;
using quorvane::testing::readText;
using quorvane::testing::SpecialFile;
using quorvane::testing::specialFiles;
using quorvane::testing::TempDir;
using quorvane::testing::writeText;
namespace fs = std::filesystem;

namespace {

/// A safetensors file's bytes: the header's length (or `declaredLength`), the
/// header text, then `data`.
std::string safeTensorsBytes(const std::string& header, const std::string& data = {},
                             std::optional<uint64_t> declaredLength = std::nullopt) {
    // The length takes eight bytes, lowest first: 300 is 0x12c and becomes 2c 01 and six zeros. A
    // declared length that differs from the header's size produces a file that contradicts itself.
    std::string bytes(8, '\0');
    const uint64_t length = declaredLength.value_or(header.size());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes + header + data;
}

/// A style adapter of one layer: its down matrix holds `data`, its up matrix one byte.
std::string adapterBytes(const std::string& data) {
    // The two ranges join without a gap and end with the file. For "tiny", n is 4 and end is 5:
    // the down matrix takes bytes 0 to 4, and the up matrix takes bytes 4 to 5, the added "u".
    // Both names share the prefix "unet", which makes them a pair.
    const std::string n = std::to_string(data.size()), end = std::to_string(data.size() + 1);
    return safeTensorsBytes(R"({"__metadata__":{"format":"pt"},"unet.lora_A.weight":{"dtype":"U8","shape":[1,)" +
                                n + R"(],"data_offsets":[0,)" + n + R"(]},"unet.lora_B.weight":{"dtype":"U8",)" +
                                R"("shape":[1,1],"data_offsets":[)" + n + "," + end + "]}}",
                            data + "u");
}

// A store in its own temporary folder. The order of the fields matters, since folder is built from
// root and service from folder. The service starts before a test has written anything, so its
// clearing at the start never sees files planted later.
struct Storage {
    TempDir root{"quorvane-loras"};
    fs::path folder = root / "loras";
    LocalLoRAStorageService service{folder, kit::log::Logger("quorvane.lora-storage")};

    // Runs the body and returns the storage error it throws, so that kind and text can be checked.
    // Other exceptions pass through and fail the test. If nothing is thrown, the failure is
    // recorded and an arbitrary error is returned, since the caller needs a value to continue.
    template <class F>
    LocalLoRAStorageError errorOf(F&& body) {
        try {
            body();
        } catch (const LocalLoRAStorageError& error) {
            return error;
        }
        ADD_FAILURE() << "no LocalLoRAStorageError";
        return LocalLoRAStorageError::fileAlreadyExists("none");
    }
};

}  // namespace

// A known model prefix is dropped whatever its case, hyphens and underscores become single spaces,
// and each word gets one capital followed by small letters. "my-flux_style" keeps its "Flux"
// because the prefix counts only at the beginning, and "flux_" leaves an empty name. The last case
// shows that capitals also work outside ASCII.
TEST(LocalLoRAStorageServiceTest, DisplayNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"z_image_turbo_pixel_art-retro", "Pixel Art Retro"},
        {"FLUX-Anime__Style", "Anime Style"},
        {"Z-Image-Turbo-soft_light", "Soft Light"},
        {"PixelArt", "Pixelart"},
        {"flux_", ""},
        {"my-flux_style", "My Flux Style"},
        {"__a--b__", "A B"},
        {"éclair_noir", "Éclair Noir"},
    };
    for (auto [from, expected] : cases) EXPECT_EQ(LocalLoRAStorageService::generateDisplayName(from), expected) << from;
}

TEST(LocalLoRAStorageServiceTest, HashesAreSha256InLowerCaseHex) {
    Storage storage;
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Larger than one read: the file is hashed piece by piece.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The same path is rewritten for each case, so a hash remembered by path would give a wrong
    // answer.
    for (const auto& [content, expected] : cases) {
        auto path = storage.root / "file.bin";
        writeText(path, content);
        EXPECT_EQ(storage.service.computeFileHash(path), expected) << content.size() << " bytes";
    }
    // A missing file is reported here as a failed hash, while an import of one says that the file
    // was not found. Only the fixed beginning of the text is compared.
    auto error = storage.errorOf([&] { storage.service.computeFileHash(storage.root / "missing"); });
    EXPECT_EQ(error.kind(), LocalLoRAStorageError::Kind::hashComputationFailed);
    EXPECT_EQ(error.description().rfind("Failed to compute file hash: ", 0), 0u);
}

TEST(LocalLoRAStorageServiceTest, ImportChoosesAFreeNameAndKeepsTheSource) {
    Storage storage;
    // The plain name and the first numbered one are both taken, so the search has to go on to
    // "-2".
    writeText(storage.folder / "Pixel_Art.safetensors", "old");
    writeText(storage.folder / "Pixel_Art-1.safetensors", "old");
    auto source = storage.root / "in" / "Pixel_Art.safetensors";
    writeText(source, adapterBytes("pixels"));

    auto result = storage.service.importFile(source);
    // The suggested name comes from the source's name, so the counter added to the stored name
    // does not show up in it.
    EXPECT_EQ(result, (LocalLoRAImportResult{"Pixel_Art-2.safetensors", "Pixel_Art.safetensors", "Pixel Art",
                                             storage.service.computeFileHash(source)}));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(storage.service.fileExists("Pixel_Art-2.safetensors"));

    // Capitals in the extension are accepted and stored in lower case; a given hash is used unchanged.
    auto upper = storage.root / "in" / "z_image_turbo_a.b.SafeTensors";
    // Only the last extension is cut off. The dot inside "a.b" stays and does not separate words,
    // which gives "A.b" and not "A B".
    writeText(upper, adapterBytes("weights"));
    result = storage.service.importFile(upper, std::string("not-checked"));
    EXPECT_EQ(result.filename, "z_image_turbo_a.b.safetensors");
    EXPECT_EQ(result.suggestedName, "A.b");
    EXPECT_EQ(result.fileHash, "not-checked");
    auto listed = storage.service.listFiles();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "z_image_turbo_a.b.safetensors"), listed.end());
}

TEST(LocalLoRAStorageServiceTest, ImportRefusesBeforeCopying) {
    Storage storage;
    // The content would fail the header check as well, so the message shows that the extension is
    // looked at first.
    auto ckpt = storage.root / "style.ckpt";
    writeText(ckpt, "x");
    auto error = storage.errorOf([&] { storage.service.importFile(ckpt); });
    EXPECT_EQ(error.description(), "Invalid LoRA file: Only .safetensors files are supported");
    EXPECT_FALSE(fs::exists(storage.folder));

    auto missing = storage.root / "missing.safetensors";
    error = storage.errorOf([&] { storage.service.importFile(missing); });
    // An import names the full path it was given, unlike deleteFile, which reports only the stored
    // name.
    EXPECT_EQ(error.description(), "File not found: " + missing.string());
    EXPECT_TRUE(storage.service.listFiles().empty());
}

// Only the header is read: its length, its JSON and each tensor's range inside the file.
TEST(LocalLoRAStorageServiceTest, ImportRefusesAFileThatIsNoStyleAdapter) {
    const std::string notSafeTensors = "Invalid LoRA file: The file is not a safetensors file";
    // Four F32 values take 16 bytes, so the range fits exactly. With 16 bytes of data the file is
    // well formed but no adapter; with only 8 the range ends outside the file.
    const std::string tensor = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
    // The truncated header declares 40 bytes more than its text has. The case with two layers
    // holds one lora_A and one lora_B, but under the prefixes "a" and "b", so halves have to be
    // matched by layer and not merely counted.
    const struct {
        const char* name;
        std::string content;
        std::optional<std::string> error;  // none: accepted
    } cases[] = {
        {"text content", "A style I like, saved from a web page.\n", notSafeTensors},
        {"zero bytes", "", notSafeTensors},
        {"truncated header", safeTensorsBytes(tensor, {}, tensor.size() + 40), notSafeTensors},
        {"header that is no JSON", safeTensorsBytes("{\"w\": [", std::string(16, 'x')), notSafeTensors},
        {"header pointing past the end", safeTensorsBytes(tensor, std::string(8, 'x')), notSafeTensors},
        {"no tensors", safeTensorsBytes(R"({"__metadata__":{"format":"pt"}})"),
         "Invalid LoRA file: The file holds no tensors"},
        {"tensors that are no adapter", safeTensorsBytes(tensor, std::string(16, 'x')),
         "Invalid LoRA file: The file is no style adapter: it holds no lora_down/lora_up or lora_A/lora_B weight "
         "pairs"},
        {"halves of two different layers",
         safeTensorsBytes(R"({"a.lora_A.weight":{"dtype":"U8","shape":[1,1],"data_offsets":[0,1]},)"
                          R"("b.lora_B.weight":{"dtype":"U8","shape":[1,1],"data_offsets":[1,2]}})",
                          "xy"),
         "Invalid LoRA file: The file is no style adapter: it holds no lora_down/lora_up or lora_A/lora_B weight "
         "pairs"},
        {"valid tiny adapter", adapterBytes("tiny"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, because one accepted file would create the folder that the
        // refused cases expect to be absent.
        Storage storage;
        auto source = storage.root / "in" / "style.safetensors";
        writeText(source, c.content);
        if (!c.error) {
            // A hash is passed in, so this test does not depend on the hashing.
            EXPECT_EQ(storage.service.importFile(source, std::string("hash")).filename, "style.safetensors");
            EXPECT_EQ(readText(storage.folder / "style.safetensors"), c.content);
            continue;
        }
        kit::log::LogCapture capture;
        auto error = storage.errorOf([&] { storage.service.importFile(source, std::string("hash")); });
        EXPECT_EQ(error.kind(), LocalLoRAStorageError::Kind::invalidFile);
        EXPECT_EQ(error.description(), *c.error);
        EXPECT_FALSE(fs::exists(storage.folder));  // nothing copied, not even a folder made
        EXPECT_TRUE(capture.contains("Refused style file " + source.string()));
        // A refusal leaves the source as it was.
        EXPECT_EQ(readText(source), c.content);
    }
}

TEST(LocalLoRAStorageServiceTest, ImportRefusesASparseFileWithoutReadingIt) {
    Storage storage;
    auto source = storage.root / "in" / "huge.safetensors";
    writeText(source, "");
    // The file gets its length without its data being written. Its holes read as zeros, so the
    // first eight bytes declare a header of length 0, which is enough for the refusal.
    fs::resize_file(source, std::uintmax_t(2) << 30);  // 2 GiB of holes
    auto error = storage.errorOf([&] { storage.service.importFile(source, std::string("hash")); });
    EXPECT_EQ(error.description(), "Invalid LoRA file: The file is not a safetensors file");
    EXPECT_FALSE(fs::exists(storage.folder));
}

// A named pipe would block the open, a device would be hashed or copied forever:
// each is refused at once, before anything is read or copied.
TEST(LocalLoRAStorageServiceTest, HashAndImportRefuseWhatIsNoRegularFile) {
    // The lookup below throws for a kind that has no text here, so a new kind of special file
    // needs an entry.
    const std::map<SpecialFile::Kind, std::string> texts = {
        {SpecialFile::Kind::pipe, "Invalid LoRA file: The file is a named pipe, not a regular file"},
        {SpecialFile::Kind::device, "Invalid LoRA file: The file is a device, not a regular file"},
        {SpecialFile::Kind::socket, "Invalid LoRA file: The file is a socket, not a regular file"},
    };
    for (const auto& special : specialFiles()) {
        SCOPED_TRACE(special.name);
        Storage storage;
        fs::create_directories(storage.root / "in");
        auto source = storage.root / "in" / "style.safetensors";
        makeSpecialFile(special, source);
        // The three calls are hashing alone, an import that has to compute the hash and an import
        // that is given one. The last shows that the refusal does not depend on the hashing step.
        for (auto error : {storage.errorOf([&] { storage.service.computeFileHash(source); }),
                           storage.errorOf([&] { storage.service.importFile(source); }),
                           storage.errorOf([&] { storage.service.importFile(source, std::string("hash")); })}) {
            EXPECT_EQ(error.kind(), LocalLoRAStorageError::Kind::invalidFile);
            EXPECT_EQ(error.description(), texts.at(special.kind));
        }
        EXPECT_FALSE(fs::exists(storage.folder));
    }
}

TEST(LocalLoRAStorageServiceTest, StartingRemovesLeftoversOfUnfinishedImports) {
    TempDir root{"quorvane-loras"};
    const auto folder = root / "loras";
    // A leftover is a hidden file whose name ends in .importing. ".notes.importing.txt" has that
    // text only in the middle, so it has to survive.
    writeText(folder / ".style.safetensors.importing", "half a fi");
    writeText(folder / ".a-1.safetensors.importing", "");
    writeText(folder / ".notes.importing.txt", "not ours");
    writeText(folder / "style.safetensors", "stored");
    // Another instance of the application importing right now holds its copy's lock.
    const auto busy = folder / ".big.safetensors.0a1b2c3d.importing";
    writeText(busy, "still being copied");
    // A flock lock belongs to the opened file, not to the process. The service opens the file on
    // its own, so this descriptor keeps it out just as another running instance would.
    const int importing = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(importing, 0);
    ASSERT_EQ(::flock(importing, LOCK_EX), 0);

    kit::log::LogCapture capture;
    // Creating the service does the clearing. This first one has to leave the locked copy alone
    // while it removes the others.
    LocalLoRAStorageService service(folder, kit::log::Logger("quorvane.lora-storage"));
    EXPECT_EQ(readText(busy), "still being copied");
    ::close(importing);  // that import ended without renaming it: a leftover now
    // Closing the descriptor released the lock, and the name alone now marks the file as a
    // leftover, so the next start removes it.
    LocalLoRAStorageService next(folder, kit::log::Logger("quorvane.lora-storage"));
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_FALSE(fs::exists(folder / ".style.safetensors.importing"));
    EXPECT_FALSE(fs::exists(folder / ".a-1.safetensors.importing"));
    EXPECT_EQ(readText(folder / ".notes.importing.txt"), "not ours");
    EXPECT_EQ(readText(folder / "style.safetensors"), "stored");
    EXPECT_TRUE(capture.contains("Removed an unfinished import: .style.safetensors.importing"));
    EXPECT_TRUE(capture.contains("Removed an unfinished import: .a-1.safetensors.importing"));

    // Without a folder there is nothing to clear, and none is made.
    kit::log::LogCapture quiet;
    // The service must neither create the folder nor log anything about its absence.
    LocalLoRAStorageService elsewhere(root / "none", kit::log::Logger("quorvane.lora-storage"));
    EXPECT_FALSE(fs::exists(root / "none"));
    EXPECT_TRUE(quiet.messages("quorvane.lora-storage").empty());
}

TEST(LocalLoRAStorageServiceTest, NamesOutsideTheFolderAreRefused) {
    Storage storage;
    // This file really exists, so a name that was merely joined to the folder would find it and
    // could delete it.
    auto outside = storage.root / "x";
    writeText(outside, "keep me");
    writeText(storage.folder / "inner.safetensors", "");
    // "../x" and "a/../../x" lead to the file outside. An absolute path would replace the folder
    // when joined to it. The empty name, "." and "sub/.." mean the folder itself, and deleting
    // that would put the whole store at risk.
    for (std::string name : {"../x", "/etc/passwd", "a/../../x", "", ".", "sub/.."}) {
        EXPECT_FALSE(storage.service.fileURL(name)) << name;
        EXPECT_FALSE(storage.service.fileExists(name)) << name;
        auto error = storage.errorOf([&] { storage.service.deleteFile(name); });
        EXPECT_EQ(error.kind(), LocalLoRAStorageError::Kind::invalidFile) << name;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(storage.folder));
    // Names are resolved before they are judged, so a ".." that stays inside the folder is
    // accepted, even though "sub" does not exist.
    EXPECT_EQ(*storage.service.fileURL("sub/../inner.safetensors"), storage.folder / "inner.safetensors");
    EXPECT_TRUE(storage.service.fileExists("inner.safetensors"));
}

TEST(LocalLoRAStorageServiceTest, DeleteAndList) {
    Storage storage;
    kit::log::LogCapture capture;
    EXPECT_TRUE(storage.service.listFiles().empty());  // no folder yet
    EXPECT_TRUE(capture.messages("quorvane.lora-storage").empty());

    // Only the lower-case extension is listed. Imports store it that way, so a file in capitals
    // was put there by other means and is passed over.
    writeText(storage.folder / "a.safetensors", "");
    writeText(storage.folder / "b.SAFETENSORS", "");
    writeText(storage.folder / "notes.txt", "");
    EXPECT_EQ(storage.service.listFiles(), std::vector<std::string>{"a.safetensors"});

    storage.service.deleteFile("a.safetensors");
    EXPECT_FALSE(storage.service.fileExists("a.safetensors"));
    EXPECT_TRUE(capture.contains("Deleted LoRA file: a.safetensors"));
    // Deleting a second time is an error and does not pass silently.
    auto error = storage.errorOf([&] { storage.service.deleteFile("a.safetensors"); });
    EXPECT_EQ(error.description(), "File not found: a.safetensors");
}

TEST(LocalLoRAStorageServiceTest, LeftoversOfAnUnfinishedImportAreIgnoredThenRemoved) {
    Storage storage;
    // The service has already started, so its clearing at the start cannot have removed this file;
    // the import below has to do it.
    writeText(storage.folder / ".style.safetensors.importing", "half a fi");
    writeText(storage.folder / ".notes.importing.txt", "not ours");
    // Half a copy must neither be listed nor make its final name count as taken.
    EXPECT_TRUE(storage.service.listFiles().empty());
    EXPECT_FALSE(storage.service.fileExists("style.safetensors"));

    auto source = storage.root / "in" / "style.safetensors";
    writeText(source, adapterBytes("whole file"));
    kit::log::LogCapture capture;
    EXPECT_EQ(storage.service.importFile(source).filename, "style.safetensors");  // the name is still free
    EXPECT_EQ(readText(storage.folder / "style.safetensors"), adapterBytes("whole file"));
    EXPECT_FALSE(fs::exists(storage.folder / ".style.safetensors.importing"));
    EXPECT_TRUE(fs::exists(storage.folder / ".notes.importing.txt"));
    EXPECT_TRUE(capture.contains("Removed an unfinished import: .style.safetensors.importing"));
}

// Kills a process again and again while it imports, then checks the folder from outside. The files
// stay from round to round, so the names and the count go on growing.
TEST(LocalLoRAStorageServiceTest, AKillDuringImportsLeavesOnlyWholeFiles) {
    Storage storage;
    auto source = storage.root / "in" / "style.safetensors";
    std::string weights(1 << 20, '\0');
    // The first term repeats every 256 bytes, and the second adds the number of the 4096-byte
    // block. The 256 blocks of this 1 MiB thus all differ, and a lost or exchanged block shows up
    // in the comparison.
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string content = adapterBytes(weights);
    writeText(source, content);

    int acknowledged = 0;
    // The fixed seed gives the same random numbers in each run, though where a kill lands still
    // depends on timing.
    std::mt19937 random(25);
    for (int round = 0; round < quorvane::testing::kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child imports without end until it is killed and acknowledges only after importFile
        // has returned. The number of steps is therefore the least number of files that must have
        // been stored.
        int steps = quorvane::testing::runAndKill(
            [&](const std::function<void()>& acknowledge) {
                // Created inside the child, so each round also starts a service on whatever the
                // previous kill left behind.
                LocalLoRAStorageService service(storage.folder, kit::log::Logger("quorvane.lora-storage"));
                for (;;) {
                    service.importFile(source, std::string("hash"));
                    acknowledge();
                }
            },
            static_cast<int>(random() % 2), std::chrono::microseconds(random() % 10000));
        ASSERT_GE(steps, 0);
        // Counts over all rounds, because the folder is never emptied in between.
        acknowledged += steps;

        auto listed = storage.service.listFiles();
        // Every acknowledged import is there under its name, and nothing listed is partial.
        EXPECT_TRUE(storage.service.fileExists("style.safetensors") || acknowledged == 0);
        // The first import has no number, so three acknowledged imports need "style", "style-1"
        // and "style-2".
        for (int n = 1; n < acknowledged; ++n)
            ASSERT_TRUE(storage.service.fileExists("style-" + std::to_string(n) + ".safetensors")) << n;
        // There may be more files than acknowledgements: a kill can fall between the rename and
        // the acknowledgement. Such a file has to be whole too.
        EXPECT_GE(listed.size(), static_cast<std::size_t>(acknowledged));
        // The contents are compared inside ASSERT_TRUE, so a failure prints the sizes and not a
        // megabyte of bytes.
        for (const auto& name : listed)
            ASSERT_TRUE(readText(storage.folder / name) == content)
                << name << ": " << fs::file_size(storage.folder / name) << " bytes of " << content.size();
    }
    // If no import was ever acknowledged, the checks in the loop would have passed without proving
    // much.
    EXPECT_GT(acknowledged, 0);

    // This service started before the first kill, so it is the import itself that has to clear
    // what the last round left.
    auto result = storage.service.importFile(source, std::string("hash"));
    for (const auto& item : fs::directory_iterator(storage.folder))
        EXPECT_FALSE(item.path().filename().string().ends_with(".importing")) << item.path();
    EXPECT_TRUE(readText(storage.folder / result.filename) == content);
}
