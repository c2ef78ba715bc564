// The guide image section: what its drop zone takes (local files and picture
// data; never a remote address), the tiles, hint, strength and size texts, and
// the section's controls, on stores that record what the section sends.

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ui/components/generation_view/guide_drop_zone.h"
#include "app/ui/components/generation_view/guide_image_section.h"
#include "app/ui/components/generation_view/guide_mode_thumbnail.h"
#include "app/ui/look/line_limited_label.h"
#include "app/ui/look/semantic_color.h"
#include "tests/app/support/fake_view_store.h"
#include "tests/app/support/image_drops.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"
#include "tests/app/support/sample_picture.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Actions = std::vector<Action>;
using Recorded = test::RecordingStore<GenerationFeature>;

// Passed as the second argument of each saveScreenshot call below, so the pictures from these
// tests stay grouped under one name.
const QString area = QStringLiteral("generation_view3");

// Asks whether the widget would show if its window did, so a window not yet on screen gives the
// same answer. A widget hidden itself or through a hidden parent counts as not visible, and so
// does a null pointer.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// Dropping.

struct GuideDropTest : ::testing::Test {
    test::TemporaryFolder temporary;       // where dropped data is written
    test::FakeViewStore<State, Action> r;  // records what the section sends
    // The initialiser calls r.view(), so r must be declared above it. Members are destroyed in
    // reverse order, so the section goes first, while the store it sends to and the folder still
    // exist.
    GuideImageSection section{r.view()};

    void SetUp() override {
        // The section is sized from its own hint and shown before a test body runs, so drops reach
        // a zone that has been laid out.
        section.resize(368, section.sizeHint().height());
        section.show();
    }

    // The two flags come straight from the helper. The tests expect them to agree: both true for
    // data the zone takes, both false for data it refuses.
    std::pair<bool, bool> drop(const QMimeData& mime) { return test::dragAndDrop(*section.dropZone(), mime); }

    // Picks the dropped-image actions out of everything recorded, in the order they were sent, and
    // skips other kinds of action. With no such action the result is empty, so check the size
    // before calling front().
    std::vector<std::string> droppedPaths() const {
        std::vector<std::string> paths;
        for (const Action& action : r.sent) {
            if (const auto* dropped = std::get_if<G::GuideImageDropped>(&action))
                paths.push_back(dropped->url.string());
        }
        return paths;
    }
};

TEST_F(GuideDropTest, ALocalFileIsSentAsItIsAndOnlyTheFirst) {
    QMimeData one;
    one.setUrls({QUrl::fromLocalFile("/pictures/pose.png")});
    EXPECT_EQ(drop(one), std::pair(true, true));
    EXPECT_EQ(droppedPaths(), std::vector<std::string>{"/pictures/pose.png"});
    // droppedPaths() would hide other actions, so this looks at the raw record: the drop itself
    // must be the first thing sent.
    EXPECT_EQ(r.sent.front(), Action(G::GuideImageDropped{"/pictures/pose.png"}));

    // The record grows over the whole test. Without clearing it, the path from the first drop
    // would appear in the next comparison.
    r.sent.clear();
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile("/pictures/first.png"), QUrl::fromLocalFile("/pictures/second.png")});
    // Two files are still accepted as a drop. The second one is ignored and does not cause a
    // refusal.
    EXPECT_EQ(drop(two), std::pair(true, true));
    EXPECT_EQ(droppedPaths(), std::vector<std::string>{"/pictures/first.png"});
    EXPECT_TRUE(temporary.isEmpty());  // a file never writes anything
}

TEST_F(GuideDropTest, PictureDataBecomesANewTemporaryPng) {
    const QImage picture = test::landscape({64, 48});
    QByteArray png;
    // The buffer writes into png through a pointer, so the PNG is encoded in memory and the test
    // itself leaves no file that could be mistaken for the section's.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    QMimeData mime;
    mime.setData("image/png", png);
    EXPECT_EQ(drop(mime), std::pair(true, true));
    // Accepting the drop and sending the action are checked separately: this runs the event loop
    // until the action is there, so the path may arrive after drop() has returned.
    QTRY_COMPARE(droppedPaths().size(), 1u);
    const QFileInfo file(QString::fromStdString(droppedPaths().front()));
    // Both sides are made absolute, so a difference in how the folder path is written does not
    // matter. The file must lie directly in that folder, not in one below it.
    EXPECT_EQ(file.absolutePath(), QDir(temporary.path()).absolutePath());
    // The name must be an upper-case UUID and nothing else before the suffix: 8 digits, three
    // groups of a hyphen and 4, then a hyphen and 12, which makes 8 + 15 + 13 = 36 characters. The
    // anchors rule out any prefix or extra ending.
    EXPECT_TRUE(
        QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.png$").match(file.fileName()).hasMatch())
        << file.fileName().toStdString();
    QImageReader reader(file.filePath());
    // Asked before read(), while the reader is still at the start of the file. It shows that the
    // content is PNG, which the suffix alone would not prove.
    EXPECT_EQ(reader.format(), "png");
    // QImage equality also compares the pixel format, and a decoded PNG may use another one than
    // the source. Converting both to RGB32 leaves size and colours to compare, and PNG loses
    // neither.
    EXPECT_EQ(reader.read().convertToFormat(QImage::Format_RGB32), picture.convertToFormat(QImage::Format_RGB32));

    // A first picture format no reader knows, then a PNG: the PNG is taken.
    r.sent.clear();
    QMimeData twoFormats;
    // The type name starts with "image/" like a real picture type, so the section has to try the
    // next format when this one cannot be read.
    twoFormats.setData("image/x-unknown", QByteArray("no reader knows this"));
    twoFormats.setData("image/png", png);
    EXPECT_EQ(drop(twoFormats), std::pair(true, true));
    QTRY_COMPARE(droppedPaths().size(), 1u);

    // A picture object with no bytes beside it (a drag from within the application).
    r.sent.clear();
    QMimeData object;
    object.setImageData(picture);
    EXPECT_EQ(drop(object), std::pair(true, true));
    QTRY_COMPARE(droppedPaths().size(), 1u);
    EXPECT_EQ(QImage(QString::fromStdString(droppedPaths().front())).convertToFormat(QImage::Format_RGB32),
              picture.convertToFormat(QImage::Format_RGB32));
}

TEST_F(GuideDropTest, TextRemoteAddressesAndUndecodableDataAreRefused) {
    struct Case {
        const char* name;
        // A QMimeData cannot be copied, so a case holds a function that fills a fresh object
        // rather than the data itself.
        std::function<void(QMimeData&)> fill;
        bool taken;  // data with a picture's header is taken, then dropped when it fails to decode
    };
    // The last two cases mark the border between refusing and taking: "not a png" lacks the PNG
    // signature and is refused at once, while the eight signature bytes alone pass at the drop and
    // fail later.
    const std::vector<Case> cases = {
        {"plain text", [](QMimeData& m) { m.setText("/pictures/pose.png"); }, false},
        {"http address", [](QMimeData& m) { m.setUrls({QUrl("http://example.com/pose.png")}); }, false},
        {"https address", [](QMimeData& m) { m.setUrls({QUrl("https://example.com/pose.png")}); }, false},
        {"ftp address", [](QMimeData& m) { m.setUrls({QUrl("ftp://example.com/pose.png")}); }, false},
        {"remote before local",
         [](QMimeData& m) {
             // The first address decides. The local file behind it does not rescue the drop, just
             // as a second local file is ignored above.
             m.setUrls({QUrl("https://example.com/a.png"), QUrl::fromLocalFile("/tmp/b.png")});
         },
         false},
        {"undecodable bytes", [](QMimeData& m) { m.setData("image/png", QByteArray("not a png")); }, false},
        {"truncated png", [](QMimeData& m) { m.setData("image/png", QByteArray("\x89PNG\r\n\x1a\n", 8)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData mime;
        c.fill(mime);
        EXPECT_EQ(drop(mime), std::pair(c.taken, c.taken));
    }
    // The truncated PNG was accepted, so its failure may come later. Running the event loop for
    // 150 ms gives a late action or file time to appear; checking at once could pass too early.
    QTest::qWait(150);
    // The record is not cleared between cases, so one stray action from any of them fails here.
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(temporary.isEmpty());
}

// Computed texts.

TEST(GuideImageSectionTest, StrengthLabels) {
    // The values pin both sides of each change of label: 0.55 is still "Loose" and 0.6 is
    // "Balanced", 0.7 is still "Balanced" and 0.75 is "Close match". A value below the slider's
    // range, -0.1, gives "Close match", not "Loose".
    const std::vector<std::pair<float, const char*>> cases = {
        {0.5f, "Loose"},       {0.55f, "Loose"},       {0.6f, "Balanced"},
        {0.65f, "Balanced"},   {0.7f, "Balanced"},     {0.75f, "Close match"},
        {0.8f, "Close match"}, {0.85f, "Close match"}, {-0.1f, "Close match"},
    };
    for (const auto& [strength, label] : cases) {
        EXPECT_EQ(GuideImageSection::strengthLabel(strength), QString::fromLatin1(label)) << strength;
    }
}

TEST(GuideImageSectionTest, SizeTexts) {
    struct Case {
        const char* name;
        // Changes a default State, so whatever a case does not set keeps its default. The cases
        // rely on this for a missing size or an unset resized flag.
        std::function<void(State&)> set;
        const char* text;
    };
    // Together the cases fix an order: the processed size comes first, then the size of the image
    // itself, then an empty text. The "from" part needs both the resized flag and an original
    // size.
    const std::vector<Case> cases = {
        {"processed and resized",
         [](State& s) {
             // Fractions are cut off, not rounded: 1024.7 must show as 1024, where rounding would
             // give 1025.
             s.guideImageProcessedSize = QSizeF(1024.7, 768.2);
             s.guideImageOriginalSize = QSizeF(4032, 3024);
             s.guideImageWasResized = true;
         },
         "1024 x 768 (from 4032 x 3024)"},
        {"processed, not resized",
         [](State& s) {
             s.guideImageProcessedSize = QSizeF(1024, 768);
             s.guideImageOriginalSize = QSizeF(1024, 768);
         },
         "1024 x 768"},
        {"resized without an original size",
         [](State& s) {
             s.guideImageProcessedSize = QSizeF(1024, 768);
             s.guideImageWasResized = true;
         },
         "1024 x 768"},
        {"image only", [](State& s) { s.guideImage = SendableNSImage(QImage(1500, 1000, QImage::Format_RGB32)); },
         "1500 x 1000"},
        {"nothing", [](State&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        c.set(state);
        EXPECT_EQ(GuideImageSection::sizeText(state), QString::fromLatin1(c.text));
    }
}

// The section on the state.

State withGuideImage() {
    State state;
    state.guideImage = SendableNSImage(test::landscape({800, 600}));
    state.guideImageURL = "/home/me/Pictures/harbour.jpg";
    // No processed size is set, so the size label has to fall back on the picture and reads "800 x
    // 600".
    state.guideImageOriginalSize = QSizeF(800, 600);
    return state;
}

TEST(GuideImageSectionTest, ZoneOrPanelTilesHintAndProcessing) {
    // This store lets the test write the state directly through update(), without going through
    // actions. The tests that need an action to change the state use Recorded instead.
    test::FakeViewStore<State, Action> store;
    GuideImageSection section(store.view());
    section.resize(368, 400);
    section.show();
    EXPECT_TRUE(visible(section.dropZone()));
    EXPECT_FALSE(visible(section.imagePanel()));
    EXPECT_FALSE(visible(section.clearButton()));
    EXPECT_EQ(section.dropZone()->height(), 100);
    EXPECT_EQ(section.dropZone()->cursor().shape(), Qt::PointingHandCursor);

    // Processing with "Pose" chosen: the Pose tile is selected and spins, Original shows its symbol.
    store.update([](State& s) {
        // Replaces the whole state, so it has to come before the two lines that set single fields.
        s = withGuideImage();
        s.isProcessingGuideImage = true;
        s.selectedGuideMode = GuideImageMode::pose;
    });
    EXPECT_FALSE(visible(section.dropZone()));
    EXPECT_TRUE(visible(section.imagePanel()));
    EXPECT_TRUE(visible(section.clearButton()));
    EXPECT_EQ(section.fileName()->text(), "harbour.jpg");
    EXPECT_EQ(section.sizeLabel()->text(), "800 x 600");
    const auto& tiles = section.tiles();
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(i);
        // Tiles stand in the order of allCases, which is why the tests can address them by index:
        // 0 original, 1 pose, 2 depth, 3 canny, titled "Edges".
        EXPECT_EQ(tiles[i]->mode(), GuideImageMode::allCases[i]);
        // Processing does not depend on the selection: every tile but the first reports it, while
        // only tile 1 is selected.
        EXPECT_EQ(tiles[i]->isProcessing(), i != 0);
        EXPECT_EQ(tiles[i]->isSelected(), i == 1);
        EXPECT_EQ(tiles[i]->titleColor(),
                  look::color(i == 1 ? look::SemanticColor::accent : look::SemanticColor::secondary));
    }
    EXPECT_EQ(tiles[3]->text(), "Edges");
    EXPECT_EQ(section.hint()->text(), "Extract body pose for character generation");
    test::saveScreenshot(section, area, QStringLiteral("guide_processing_pose"));

    // Done: previews in the tiles, the processed size.
    store.update([](State& s) {
        s.isProcessingGuideImage = false;
        // The original size is still 800 x 600, but the resized flag stays unset, so the label
        // below reads "512 x 384" with no "from" part.
        s.guideImageProcessedSize = QSizeF(512, 384);
        s.processedGuideImages.emplace(GuideImageMode::depth, SendableNSImage(test::landscape({64, 48})));
    });
    EXPECT_FALSE(tiles[1]->isProcessing());
    EXPECT_TRUE(tiles[2]->hasImage());
    EXPECT_FALSE(tiles[1]->hasImage());
    EXPECT_EQ(section.sizeLabel()->text(), "512 x 384");
    EXPECT_TRUE(store.sent.empty());  // rendering sends nothing
}

/// A finished guide: every mode made but pose (no person in the picture).
State withProcessedGuide() {
    State state = withGuideImage();
    for (GuideImageMode mode : {GuideImageMode::original, GuideImageMode::depth, GuideImageMode::canny,
                                GuideImageMode::hed}) {
        const QImage preview = test::landscape({64, 48});
        // Both maps get the same picture under the same key, so they agree on which modes exist.
        // Leaving a mode out of both is what makes it unavailable.
        state.processedGuideImages.emplace(mode, SendableNSImage(preview));
        state.processedGuideCGImages.emplace(mode, SendableCGImage(preview));
    }
    return state;
}

TEST(GuideImageSectionTest, AModeWithoutItsImageCannotBeChosen) {
    State processing = withGuideImage();
    processing.isProcessingGuideImage = true;
    Recorded r(processing);
    GuideImageSection section(r.view());
    section.resize(368, 400);
    section.show();
    const auto& tiles = section.tiles();
    // While the modes are being made, none can be chosen yet.
    for (GuideModeThumbnail* tile : tiles) {
        SCOPED_TRACE(tile->text().toStdString());
        // This includes the original tile, although it does not count as processing in the test
        // above.
        EXPECT_FALSE(tile->isEnabled());
        // Only the ending is compared, because the line before it is the mode's own description
        // and differs from tile to tile.
        EXPECT_TRUE(tile->toolTip().endsWith(QStringLiteral("\nBeing prepared\u2026")));
    }

    // Sent by the test, this action changes the state but is not added to r.sent, which holds what
    // the section sends. That is why r.sent can be expected empty further down without being
    // cleared.
    r.send(G::GuideImageProcessingCompleted{ImagePreprocessingService::PreprocessingResult{
        .images = {{GuideImageMode::original, test::landscape({64, 48})},
                   {GuideImageMode::depth, test::landscape({64, 48})}},
        .originalSize = QSizeF(800, 600),
        .processedSize = QSizeF(800, 600),
    }});
    EXPECT_TRUE(tiles[0]->isEnabled());
    EXPECT_TRUE(tiles[2]->isEnabled());
    EXPECT_EQ(tiles[2]->toolTip(), "Use depth information for spatial control");
    EXPECT_FALSE(tiles[1]->isEnabled());
    // A missing pose has a reason of its own, that no person was found. Edges, also absent from
    // the result, gets the general sentence.
    EXPECT_EQ(tiles[1]->toolTip(),
              "Extract body pose for character generation\nNo person's pose was found in this image.");
    EXPECT_EQ(tiles[3]->toolTip(),
              "Use sharp edges for precise structure\nThis mode could not be made from this image.");
    EXPECT_EQ(tiles[1]->cursor().shape(), Qt::ArrowCursor);
    test::saveScreenshot(section, area, QStringLiteral("guide_without_pose"));

    // A click on the greyed Pose tile chooses nothing, and Tab passes it by.
    QTest::mouseClick(tiles[1], Qt::LeftButton);
    // A widget reports focus only when its window is the active one, so without this the focus
    // checks below would fail.
    QApplication::setActiveWindow(&section);
    tiles[0]->setFocus();
    ASSERT_TRUE(tiles[0]->hasFocus());
    QTest::keyClick(tiles[0], Qt::Key_Tab);
    // Tab goes from tile 0 to tile 2 because the disabled tile 1 is not a focus stop.
    EXPECT_TRUE(tiles[2]->hasFocus());
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.state().selectedGuideMode, GuideImageMode::original);
    QTest::mouseClick(tiles[2], Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::GuideModeSelected{GuideImageMode::depth}}));
    EXPECT_EQ(r.state().selectedGuideMode, GuideImageMode::depth);
}

TEST(GuideImageSectionTest, ControlsSendTheirActions) {
    Recorded r(withProcessedGuide());
    GuideImageSection section(r.view());
    section.resize(368, 400);
    section.show();

    QTest::mouseClick(section.tiles()[3], Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::GuideModeSelected{GuideImageMode::canny}}));
    // The click went through the store and back: the action changed the state, and the hint and
    // the selection follow that state.
    EXPECT_EQ(section.hint()->text(), "Use sharp edges for precise structure");
    EXPECT_TRUE(section.tiles()[3]->isSelected());

    // The slider: notches of 0.05 from 0.5 to 0.85, the label follows the state.
    QSlider* slider = section.strengthSlider();
    EXPECT_EQ(section.strengthValue()->text(), "Close match");
    // Slider positions count notches from 0.5, so position 5 stands for 0.5 + 5 x 0.05 = 0.75,
    // which is labelled "Close match".
    EXPECT_EQ(slider->value(), 5);
    r.sent.clear();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Left);
    QTest::keyClick(slider, Qt::Key_Home);
    QTest::keyClick(slider, Qt::Key_End);
    // From position 5, Left gives 4, or 0.7; Home gives 0, or 0.5; End gives 7, or 0.85. One key
    // press sends one action.
    EXPECT_EQ(r.sent,
              (Actions{G::GuideStrengthChanged{0.7f}, G::GuideStrengthChanged{0.5f}, G::GuideStrengthChanged{0.85f}}));
    // An exact comparison of floats: the value worked out from the notch must equal the literal,
    // not just come close to it.
    EXPECT_EQ(r.state().guideStrength, 0.85f);
    r.send(G::GuideStrengthChanged{0.55f});
    EXPECT_EQ(section.strengthValue()->text(), "Loose");
    // The way back from state to slider: (0.55 - 0.5) / 0.05 = 1.
    EXPECT_EQ(slider->value(), 1);

    r.sent.clear();
    QTest::mouseClick(section.clearButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ClearGuideImage{}}));
    EXPECT_TRUE(visible(section.dropZone()));

    // A click on the zone browses (the test file panel chooses nothing).
    r.sent.clear();
    QTest::mouseClick(section.dropZone(), Qt::LeftButton, {}, QPoint(20, 20));
    // Stops the test here if nothing was sent, since front() on an empty vector is undefined. Only
    // the first action is compared after this.
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(r.sent.front(), Action(G::BrowseGuideImage{}));
}

TEST(GuideImageSectionTest, TheFocusStaysInTheSectionWhenItsControlGoesAway) {
    Recorded r(withProcessedGuide());
    QWidget window;  // the section among other controls, as in the form
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    auto* section = new GuideImageSection(r.view(), &window);
    // The neighbours matter: when a focused control is hidden, Qt moves the focus on to another
    // widget, and one of these buttons could receive it instead of the section.
    auto* after = new QPushButton(QStringLiteral("After"), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(before);
    layout->addWidget(section);
    layout->addWidget(after);
    window.resize(368, 600);
    window.show();
    QApplication::setActiveWindow(&window);

    // Clear, pressed from the keyboard: the drop zone that replaces the picture takes the focus.
    section->clearButton()->setFocus(Qt::TabFocusReason);
    // A button fires when Space is released. keyClick sends both the press and the release, so the
    // clear happens within this call.
    QTest::keyClick(section->clearButton(), Qt::Key_Space);
    ASSERT_TRUE(visible(section->dropZone()));
    EXPECT_TRUE(section->dropZone()->hasFocus());

    // A picture chosen from the zone: Clear takes it.
    r.send(G::GuideImageSet{*withGuideImage().guideImage, *withGuideImage().guideImageURL});
    ASSERT_TRUE(visible(section->clearButton()));
    // The reverse case: the zone had the focus and is now hidden, so the focus must move to the
    // control that took its place.
    EXPECT_TRUE(section->clearButton()->hasFocus());
}

TEST(GuideImageSectionTest, TargetedZoneScreenshot) {
    test::FakeViewStore<State, Action> store;
    GuideImageSection section(store.view());
    section.resize(368, section.sizeHint().height());
    test::saveScreenshot(section, area, QStringLiteral("guide_drop_zone"));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/pictures/pose.png")});
    // Built by hand to stop halfway through a drag, which the drop helper cannot show. The event
    // keeps a pointer to mime, so mime has to outlive it.
    QDragEnterEvent enter(section.dropZone()->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(section.dropZone(), &enter);
    ASSERT_TRUE(section.dropZone()->isTargeted());
    test::saveScreenshot(section, area, QStringLiteral("guide_drop_zone_targeted"));
    // The drag leaves, so Qt's drag manager lets go of the zone before it is deleted.
    QDragLeaveEvent leave;
    QApplication::sendEvent(section.dropZone(), &leave);
    // Leaving without a drop must also end the highlight, or the zone would go on looking like a
    // target.
    EXPECT_FALSE(section.dropZone()->isTargeted());
}

}  // namespace
}  // namespace quorvane
