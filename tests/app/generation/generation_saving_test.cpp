// Saving the shown picture to the gallery, copying and exporting it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QUuid>

#include "app/dependencies/shared_service.h"
#include "app/features/generation/generation_feature.h"
#include "core/services/database_error.h"
#include "core/services/database_service.h"
#include "kit/store/test_store.h"
#include "tests/app/generation/generation_store_test.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;
using Action = GenerationFeature::Action;
using Store = testing::GenerationStore;
using G = GenerationFeature;
using Bytes = std::vector<std::uint8_t>;

// Encodes a solid-colour picture as real PNG bytes, so the code under test can decode them and get
// back exactly the given width and height.
Bytes pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(data.begin(), data.end());
}

// The id, prompt and sizes are fixed whatever bytes are passed, so width and height may disagree
// with the data: pngOf(4, 4) is still recorded as 512 by 256. All pictures made here share one id.
GeneratedImage picture(Bytes data) {
    GeneratedImage image;
    image.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    image.imageData = std::move(data);
    image.prompt = "a fox";
    image.width = 512;
    image.height = 256;
    image.steps = 9;
    return image;
}

// Everything but the picture keeps its default, so no save is running and no image counts as saved
// yet.
State showing(GeneratedImage image) {
    State state;
    state.currentImage = std::move(image);
    return state;
}

struct GenerationSavingTest : testing::GenerationStoreTest {
    /// What the clipboard was given, one entry per use.
    std::vector<std::optional<QImage>> clipboard;

    GenerationSavingTest() {
        // An empty optional is recorded too, which lets a test tell "clipboard emptied" (one entry
        // without a value) from "clipboard never touched" (no entry).
        feature.dependencies.pasteboard = [this](const std::optional<QImage>& image) { clipboard.push_back(image); };
    }
};

TEST_F(GenerationSavingTest, SaveStoresARowWithAThumbnailOfAtMost256Pixels) {
    auto database = std::make_shared<DatabaseService>(DatabaseService::inMemory, kit::log::Logger("test.database"));
    // The factory hands out the same instance the test holds, so rows written through the store
    // can be read back directly from database.
    feature.dependencies.databaseService =
        DatabaseServiceClient::live(std::make_shared<SharedService<DatabaseService>>([database] { return database; }));

    State initial = showing(picture(pngOf(512, 256)));
    initial.errorMessage = "An earlier error";  // a successful save leaves it
    Store store = makeStore(initial);
    const std::string id = initial.currentImage->id;
    store.send(G::SaveToGallery{}, [](State& s) { s.isSavingToGallery = true; });
    // A second click while the save runs, and one after it, save nothing more.
    store.send(G::SaveToGallery{});
    // The completion carries the id of the picture that was saved. Recording it in savedImageId is
    // what makes isCurrentImageSaved() true and turns the next save into a no-op.
    store.receive(G::SaveToGalleryCompleted{kit::Unit{}, id}, [&](State& s) {
        s.isSavingToGallery = false;
        s.savedImageId = id;
    });
    EXPECT_TRUE(store.state().isCurrentImageSaved());
    store.send(G::SaveToGallery{});
    EXPECT_EQ(database->getImageCount(), 1);
    // The shown record keeps no thumbnail; the stored row has one.
    EXPECT_FALSE(store.state().currentImage->thumbnailData);
    const auto thumbnail = database->getThumbnail(initial.currentImage->id);
    ASSERT_TRUE(thumbnail);
    const QImage decoded = QImage::fromData(thumbnail->data(), static_cast<int>(thumbnail->size()));
    // The longer side shrinks from 512 to 256, and the same factor of one half takes 256 to 128,
    // so the aspect ratio is kept.
    EXPECT_EQ(decoded.size(), QSize(256, 128));

    // Saved again with a thumbnail of its own: that one is stored, in the same row.
    GeneratedImage withThumbnail = *initial.currentImage;
    // These three bytes are no image, so finding them unchanged in the row shows that a supplied
    // thumbnail is neither decoded nor replaced by a generated one.
    withThumbnail.thumbnailData = Bytes{1, 2, 3};
    store.send(G::ClearCurrentImage{}, [](State& s) { s.currentImage.reset(); });
    EXPECT_FALSE(store.state().isCurrentImageSaved());
    // A fresh store has no savedImageId, so the check that stopped the repeated save above does
    // not apply, while feature still points at the same database.
    Store second = makeStore(showing(withThumbnail));
    second.send(G::SaveToGallery{}, [](State& s) { s.isSavingToGallery = true; });
    second.receive(G::SaveToGalleryCompleted{kit::Unit{}, id}, [&](State& s) {
        s.isSavingToGallery = false;
        s.savedImageId = id;
    });
    // The parentheses around the braced list are needed because the macro would otherwise split
    // its arguments at the commas.
    EXPECT_EQ(database->getThumbnail(withThumbnail.id), (Bytes{1, 2, 3}));
    EXPECT_EQ(database->getImageCount(), 1);
}

TEST_F(GenerationSavingTest, AFailedSaveShowsItsReason) {
    struct Case {
        const char* name;
        DatabaseServiceClient client;
        std::string shown;
    };
    DatabaseServiceClient failingInsert = DatabaseServiceClient::test();
    failingInsert.saveImage = [](const GeneratedImage&) { throw DatabaseError::insertFailed("disk I/O error"); };
    const std::vector<Case> cases = {
        {"insert", failingInsert, "Failed to save: Insert failed: disk I/O error"},
        {"no database",
         DatabaseServiceClient::live(std::make_shared<SharedService<DatabaseService>>([] { return nullptr; })),
         "Failed to save: Database connection failed: Database not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feature.dependencies.databaseService = c.client;
        const State initial = showing(picture(pngOf(4, 4)));
        // Each case gets its own store, so an error message left by the previous case cannot
        // satisfy this one.
        Store store = makeStore(initial);
        store.send(G::SaveToGallery{}, [](State& s) { s.isSavingToGallery = true; });
        // A failed save may be tried again: nothing is marked saved.
        store.receive(G::SaveToGalleryCompleted{kit::Failure::of(kit::Error("any")), initial.currentImage->id},
                      [&](State& s) {
                          s.isSavingToGallery = false;
                          s.errorMessage = c.shown;
                      });
    }
}

TEST_F(GenerationSavingTest, ExportSuggestsANewUuidNameAndOffersPngOnly) {
    // Guards names, since both exports append to it from the panel callback.
    std::mutex mutex;
    std::vector<std::string> names;
    feature.dependencies.savePanel.saveFile = [&](const Bytes& data, const std::string& suggestedName,
                                                  const std::vector<ContentType>& types) {
        EXPECT_EQ(data, Bytes({1, 2, 3}));
        EXPECT_EQ(types, std::vector<ContentType>{ContentType::png()});
        std::lock_guard lock(mutex);
        names.push_back(suggestedName);
        return std::optional<std::filesystem::path>();  // cancelled: nothing to report
    };
    Store store = makeStore(showing(picture({1, 2, 3})));
    store.send(G::ExportImage{});
    store.send(G::ExportImage{});
    // Both exports must be done before names is read below, where the lock is no longer taken.
    store.finish();

    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        // A UUID without braces has 36 characters and ".png" adds 4, giving 40. This must be an
        // ASSERT, because substr(36) throws on a name shorter than 36.
        ASSERT_EQ(name.size(), 40u) << name;
        EXPECT_EQ(name.substr(36), ".png");
        // QUuid::fromString gives a null UUID for text it cannot parse, so this checks the format
        // and not just the length.
        EXPECT_FALSE(QUuid::fromString(QString::fromStdString(name.substr(0, 36))).isNull()) << name;
    }
    EXPECT_NE(names[0], names[1]);
}

TEST_F(GenerationSavingTest, CopyPutsTheDecodedPictureOnTheClipboard) {
    Store store = makeStore(showing(picture(pngOf(512, 256))));
    store.send(G::CopyToClipboard{});
    ASSERT_EQ(clipboard.size(), 1u);
    // Stops the test here if the entry is empty, as dereferencing an empty optional on the next
    // line would be undefined.
    ASSERT_TRUE(clipboard[0]);
    EXPECT_EQ(clipboard[0]->size(), QSize(512, 256));

    // Data that does not decode only empties the clipboard.
    Store broken = makeStore(showing(picture({1, 2, 3})));
    broken.send(G::CopyToClipboard{});
    ASSERT_EQ(clipboard.size(), 2u);
    EXPECT_FALSE(clipboard[1]);
}

TEST(GenerationClipboardTest, LiveClipboardHoldsOnlyTheGivenImage) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Puts text there first, so the empty text checked after the image is set proves that the old
    // content was replaced rather than joined.
    clipboard->setText("copied earlier");
    const auto pasteboard = GenerationFeature::Dependencies::live().pasteboard;
    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    pasteboard(image);
    EXPECT_EQ(clipboard->image().size(), QSize(8, 4));
    EXPECT_TRUE(clipboard->text().isEmpty());
    // Passing no image clears the clipboard instead of leaving the previous picture on it.
    pasteboard(std::nullopt);
    EXPECT_TRUE(clipboard->image().isNull());
    EXPECT_TRUE(clipboard->text().isEmpty());
}

TEST_F(GenerationSavingTest, WithoutAPictureNothingHappens) {
    // The test database and save panel would fail the test if reached.
    feature.dependencies.databaseService.saveImage = [](const GeneratedImage&) { ADD_FAILURE() << "saved"; };
    feature.dependencies.savePanel.saveFile = [](const Bytes&, const std::string&, const std::vector<ContentType>&) {
        ADD_FAILURE() << "exported";
        return std::optional<std::filesystem::path>();
    };
    Store store = makeStore(State{});
    store.send(G::SaveToGallery{});
    store.send(G::CopyToClipboard{});
    store.send(G::ExportImage{});
    store.send(G::ClearCurrentImage{});
    // Without a picture the clipboard is not even emptied, unlike the case of data that does not
    // decode, which records one empty entry.
    EXPECT_TRUE(clipboard.empty());
}

}  // namespace
}  // namespace quorvane
