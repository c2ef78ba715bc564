// The whole application in a real X11 window, driven like a user: first start
// and onboarding, generations with the tiny model, the gallery, a guide image,
// the inpainting wizard (a typed prompt kept through it, Escape asking before a
// painted mask is lost), cancelling, bad input, deleting from the gallery (asked
// first), and a second launch over the same folders (a new process, as after
// quitting).
//
// Every step writes a screenshot of the whole screen to
// <build>/screenshots/e2e/NN_<step>.png, so a person can follow the run.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "app/app_view.h"
#include "app/main_window.h"
#include "app/onboarding_sheet.h"
#include "app/quorvane_app.h"
#include "app/ui/components/gallery_view/gallery_detail_view.h"
#include "app/ui/components/gallery_view/gallery_grid_view.h"
#include "app/ui/components/gallery_view/gallery_view.h"
#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/error_alert.h"
#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/guide_drop_zone.h"
#include "app/ui/components/generation_view/guide_image_section.h"
#include "app/ui/components/generation_view/guide_mode_thumbnail.h"
#include "app/ui/components/generation_view/inpainting_configured_summary.h"
#include "app/ui/components/generation_view/inpainting_section.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/components/generation_view/quality_section.h"
#include "app/ui/components/inpainting_wizard_view/generate_step_view.h"
#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_canvas.h"
#include "app/ui/components/inpainting_wizard_view/source_drop_zone.h"
#include "app/ui/components/inpainting_wizard_view/wizard_header.h"
#include "app/ui/components/inpainting_wizard_view/wizard_navigation_footer.h"
#include "app/ui/components/settings_view/settings_view.h"
#include "app/sidebar_button.h"
#include "app/ui/look/focus_ring.h"
#include "core/models/control_image_config.h"
#include "core/models/dimension_preset.h"
#include "core/models/lora_catalog.h"
#include "core/models/model_variant.h"
#include "tests/app/support/screenshot.h"
#include "tests/e2e/end_to_end_environment.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Panel = AppFeature::Panel;

// Generous: a tiny-model generation takes a second or two, but the machine may be busy.
constexpr int kGenerationTimeoutMs = 180000;

/// Writes the whole screen as <build>/screenshots/e2e/NN_<name>.png.
void screenshot(const QString& name) {
    static int number = 0;
    QTest::qWait(150);  // let the last change paint
    const QDir folder(QDir(test::buildFolder()).filePath(QStringLiteral("screenshots/e2e")));
    QDir().mkpath(folder.path());
    const QString prefix = e2e::isRelaunch() ? QStringLiteral("relaunch_") : QString();
    const QString file =
        folder.filePath(QStringLiteral("%1%2_%3.png").arg(prefix).arg(++number, 2, 10, QChar('0')).arg(name));
    ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(file, "PNG")) << file.toStdString();
}

void waitFor(const std::function<bool()>& condition, const char* what, int timeoutMs = 10000) {
    if (!QTest::qWaitFor(condition, timeoutMs)) FAIL() << "timed out waiting for " << what;
}

/// The visible button with exactly this text, in any window.
QAbstractButton* buttonWithText(const QString& text) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        for (auto* button : top->findChildren<QAbstractButton*>())
            if (button->isVisible() && button->text() == text) return button;
    }
    return nullptr;
}

void click(const QString& text) {
    QAbstractButton* button = nullptr;
    waitFor([&] { return (button = buttonWithText(text)) != nullptr && button->isEnabled(); },
            qPrintable("button " + text));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

/// The share of `window`'s pixels that the screen shows where the window is: 1
/// when it is on top of every other window and painted, less when another
/// window covers it or it is still blank.
double shareOnScreen(QWidget& window) {
    const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area(window.mapToGlobal(QPoint(0, 0)), window.size());
    const QImage screen = QGuiApplication::primaryScreen()
                              ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    if (own.size() != screen.size() || own.isNull()) return 0;
    qint64 same = 0;
    for (int y = 0; y < own.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(own.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = 0; x < own.width(); ++x) same += a[x] == b[x] ? 1 : 0;
    }
    return static_cast<double>(same) / (static_cast<double>(own.width()) * own.height());
}

bool showsLabel(QWidget& root, const QString& text) {
    for (auto* label : root.findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text) return true;
    return false;
}

/// Drags a local file over `target` and drops it, as the file manager would.
void dropFile(QWidget& target, const fs::path& file) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    const QPoint middle = target.rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    QDropEvent dropped(QPointF(middle), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &dropped);
    EXPECT_TRUE(dropped.isAccepted()) << file;
}

/// A picture with some structure for the edge filters: a bright disc on a dark ground.
fs::path writePicture(const std::string& name, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 60, 90));
    QPainter painter(&image);
    painter.setBrush(QColor(240, 200, 80));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(
        QRect(QPoint(0, 0), size).adjusted(size.width() / 4, size.height() / 4, -size.width() / 4, -size.height() / 4));
    painter.end();
    const fs::path file = e2e::root() / name;
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    return file;
}

/// Drags the mouse over the picture on `canvas` from one place to another, each
/// given as a share of the picture's width and height.
void paintStroke(MaskPaintingCanvas& canvas, QPointF fromShare, QPointF toShare) {
    const QRectF area = canvas.imageRect();
    const auto at = [&](QPointF share) {
        return area.topLeft().toPoint() + QPoint(int(area.width() * share.x()), int(area.height() * share.y()));
    };
    const QPoint from = at(fromShare);
    const QPoint to = at(toShare);
    QTest::mousePress(&canvas, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 10; ++i) QTest::mouseMove(&canvas, from + (to - from) * i / 10, 10);
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, to);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<QuorvaneApp>();
        app->launch();
        waitFor([&] { return app->mainWindow()->isActiveWindow() || app->mainWindow()->isVisible(); }, "the window");
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
    }
    void TearDown() override {
        // Quitting: the window closes, then the application object goes.
        if (app && app->mainWindow()) app->mainWindow()->close();
        QTest::qWait(200);
        app.reset();
    }

    const AppFeature::State& state() const { return app->store().state(); }
    const GenerationFeature::State& generation() const { return state().generation; }
    AppView& appView() const { return app->mainWindow()->appView(); }

    void selectPanel(Panel panel) {
        QTest::mouseClick(&appView().sidebarButton(panel), Qt::LeftButton);
        waitFor([&] { return state().selectedPanel == panel && appView().panelView() != nullptr; }, "the panel");
        QTest::qWait(100);
    }
    GenerationView& generationView() {
        selectPanel(Panel::generation);
        auto* view = qobject_cast<GenerationView*>(appView().panelView());
        EXPECT_NE(view, nullptr);
        return *view;
    }

    void typePrompt(const QString& prompt) {
        QPlainTextEdit* editor = generationView().promptSection()->editor()->editor();
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, prompt);
        waitFor([&] { return generation().prompt == prompt.toStdString(); }, "the prompt");
    }
    /// Types a custom size; `keptWidth`, when given, is the width the form keeps instead.
    void typeSize(int width, int height, std::optional<int> keptWidth = std::nullopt) {
        DimensionsSection& dimensions = *generationView().dimensionsSection();
        QComboBox* presets = dimensions.presetMenu();
        const int custom = presets->findText(QStringLiteral("Custom"), Qt::MatchContains);
        ASSERT_GE(custom, 0);
        // By keyboard, as a user picks it: the menu acts on activation only.
        presets->setFocus();
        for (int i = 0; i < presets->count() && presets->currentIndex() != custom; ++i)
            QTest::keyClick(presets, presets->currentIndex() < custom ? Qt::Key_Down : Qt::Key_Up);
        waitFor(
            [&] {
                return generation().selectedPreset == DimensionPreset::custom && dimensions.widthField()->isVisible();
            },
            "the custom size fields");
        for (auto [field, value] :
             {std::pair{dimensions.widthField(), width}, std::pair{dimensions.heightField(), height}}) {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, QString::number(value));
            QTest::keyClick(field, Qt::Key_Return);
        }
        waitFor([&] { return generation().width == keptWidth.value_or(width) && generation().height == height; },
                "the size");
    }
    void setSteps(int steps) {
        GenerationView& view = generationView();
        if (!view.moreOptions()->content()->isVisible())
            QTest::mouseClick(view.moreOptions()->header(), Qt::LeftButton);
        QSlider* slider = view.moreOptions()->qualitySection()->slider();
        waitFor([&] { return slider->isVisible(); }, "the quality slider");
        slider->setFocus();
        QTest::keyClick(slider, Qt::Key_Home);
        for (int i = 1; i < steps; ++i) QTest::keyClick(slider, Qt::Key_Right);
        waitFor([&] { return generation().steps == steps; }, "the steps");
    }

    /// Clicks Generate and waits until the run ends; the texts the status line showed.
    std::set<QString> generate() {
        GenerationView& view = generationView();
        std::set<QString> stages;
        bool shot = false;
        QPushButton* button = view.generateButton()->generateButton();
        EXPECT_TRUE(button->isEnabled());
        // Every state the store reaches is rendered before the next action, so the
        // texts seen here are the ones the status line shows, however quickly the
        // tiny model runs through its stages (polling alone can miss them).
        auto observation = app->store().observeState([&](const AppFeature::State& s) {
            if (!s.generation.isGenerating) return;
            const QString status = QString::fromStdString(GenerateButton::progressText(s.generation));
            if (!status.isEmpty()) stages.insert(status);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(generation().isGenerating) << "Generate started nothing";
        (void)QTest::qWaitFor(  // the end is checked below
            [&] {
                if (generation().isGenerating) {
                    const QString status = QString::fromStdString(GenerateButton::progressText(generation()));
                    // Only what the status line really shows counts.
                    if (!status.isEmpty() && showsLabel(*view.generateButton(), status)) stages.insert(status);
                }
                if (!stages.empty() && !shot) {
                    shot = true;
                    screenshot("generating");
                }
                return !generation().isGenerating;
            },
            kGenerationTimeoutMs);
        EXPECT_FALSE(generation().isGenerating) << "the generation did not end";
        return stages;
    }
    void expectImage(int width, int height) {
        GenerationView& view = generationView();
        EXPECT_FALSE(generation().errorMessage.has_value()) << generation().errorMessage.value_or("");
        ASSERT_TRUE(generation().currentImage.has_value());
        EXPECT_EQ(generation().currentImage->width, width);
        EXPECT_EQ(generation().currentImage->height, height);
        EXPECT_TRUE(showsLabel(view, QStringLiteral("%1 x %2").arg(width).arg(height)));
    }
    void expectErrorAlert(const std::string& message) {
        ErrorAlert* alert = generationView().errorAlert();
        waitFor([&] { return alert != nullptr && alert->isVisible(); }, "the error alert");
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Error"));
        EXPECT_EQ(alert->text().toStdString(), message);
    }
    void dismissErrorAlert() {
        ErrorAlert* alert = generationView().errorAlert();
        QTest::mouseClick(alert->okButton(), Qt::LeftButton);
        waitFor([&] { return !alert->isVisible() && !generation().errorMessage; }, "the alert to close");
    }

    GalleryView& galleryView() {
        selectPanel(Panel::gallery);
        auto* view = qobject_cast<GalleryView*>(appView().panelView());
        EXPECT_NE(view, nullptr);
        return *view;
    }
    SettingsView& settingsView() {
        selectPanel(Panel::settings);
        auto* view = qobject_cast<SettingsView*>(appView().panelView());
        EXPECT_NE(view, nullptr);
        return *view;
    }
    QCheckBox& settingsCheckBox(const QString& text) {
        SettingsView& view = settingsView();
        view.tabs()->setCurrentIndex(0);
        QCheckBox* found = nullptr;
        for (auto* box : view.findChildren<QCheckBox*>())
            if (box->text() == text) found = box;
        EXPECT_NE(found, nullptr) << text.toStdString();
        return *found;
    }

    std::unique_ptr<QuorvaneApp> app;
};

TEST_F(EndToEnd, FirstRunThroughEveryStep) {
    ASSERT_FALSE(e2e::isRelaunch());
    const auto settings = e2e::settingsFile();

    // 1. First start: the onboarding, above the main window (the window manager
    // keeps it there as the main window's transient), painted and with the keyboard
    // focus; "Get Started" with the 8-bit model.
    waitFor([&] { return appView().onboardingSheet() != nullptr && appView().onboardingSheet()->isVisible(); },
            "the onboarding");
    {
        MainWindow& main = *app->mainWindow();
        OnboardingSheet& sheet = *appView().onboardingSheet();
        EXPECT_NE(main.frameGeometry(), main.geometry()) << "no window manager framed the main window";
        waitFor([&] { return sheet.isActiveWindow(); }, "the onboarding to be the active window");
        double share = 0;
        waitFor([&] { return (share = shareOnScreen(sheet)) > 0.98; }, "the onboarding on top of every window");
        EXPECT_GT(share, 0.98) << "share of the onboarding the screen shows";
        EXPECT_TRUE(sheet.isAncestorOf(QApplication::focusWidget())) << "the keyboard focus is not in the onboarding";
        EXPECT_EQ(sheet.parentWidget(), &main);
    }
    screenshot("onboarding_welcome");
    click("Next");
    QTest::qWait(100);
    screenshot("onboarding_models");
    EXPECT_EQ(appView().onboardingSheet()->onboardingView().selectedModel(), ModelVariant::quantized8bit);
    click("Next");
    QTest::qWait(100);
    screenshot("onboarding_ready");
    click("Get Started");
    waitFor([&] { return appView().onboardingSheet() == nullptr && !state().showOnboarding; }, "the sheet to go");
    {
        QSettings stored(QString::fromStdString(settings.string()), QSettings::IniFormat);
        EXPECT_TRUE(stored.value("hasCompletedOnboarding").toBool());
        EXPECT_EQ(stored.value("defaultModel").toString().toStdString(),
                  ModelVariant(ModelVariant::quantized8bit).rawValue());
    }
    const fs::path catalogue = e2e::dataHome() / "Quorvane" / "lora-catalog.json";
    waitFor([&] { return fs::exists(catalogue); }, "the style catalogue file");
    {
        const auto written = LoRACatalog::decode(e2e::readFile(catalogue));
        ASSERT_FALSE(LoRACatalog::bundled().loras.empty());
        ASSERT_EQ(written.loras.size(), LoRACatalog::bundled().loras.size());
        for (std::size_t i = 0; i < written.loras.size(); ++i)
            EXPECT_EQ(written.loras[i].id, LoRACatalog::bundled().loras[i].id);
    }
    screenshot("after_onboarding");

    // 2. "a fox", 64 x 80, one step: the stage text changes, the image shows with its size.
    typePrompt(QStringLiteral("a fox"));
    typeSize(64, 80);
    setSteps(1);
    screenshot("form_a_fox_64x80_1step");
    const auto stages = generate();
    EXPECT_GE(stages.size(), 2u) << "the status line never changed";
    expectImage(64, 80);
    screenshot("first_image");

    // 3. Save the first, auto-save on, a second different generation: two in the gallery.
    click("Save to Gallery");
    QTest::qWait(300);
    QCheckBox& autoSave = settingsCheckBox(QStringLiteral("Automatically save images to Gallery"));
    autoSave.click();
    waitFor([&] { return state().settings.autoSave; }, "auto-save");
    screenshot("settings_auto_save_on");
    typePrompt(QStringLiteral("a fox in the snow"));
    typeSize(80, 64);
    setSteps(2);
    generate();
    expectImage(80, 64);
    screenshot("second_image");
    GalleryView& gallery = galleryView();
    waitFor([&] { return gallery.countLabel().text() == QStringLiteral("2 of 2 images"); },
            "two images in the gallery");
    screenshot("gallery_two_images");
    // The first image is the older one: second in the newest-first grid.
    GalleryGridView& grid = gallery.gridView();
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(grid.model()->index(1, 0)).center());
    waitFor([&] { return state().gallery.selectedImageDetail.has_value(); }, "the selected image");
    screenshot("gallery_first_selected");
    QTest::mouseClick(&gallery.detailView().usePromptButton(), Qt::LeftButton);
    waitFor([&] { return state().selectedPanel == Panel::generation; }, "the generation panel");
    EXPECT_EQ(generation().prompt, "a fox");
    EXPECT_EQ(generation().width, 64);
    EXPECT_EQ(generation().height, 80);
    EXPECT_EQ(generation().steps, 1);
    screenshot("use_prompt_restored");

    // 4. A guide image: its mode tiles appear; generate with canny.
    GuideImageSection& guide = *generationView().guideImageSection();
    generationView().formPane()->ensureWidgetVisible(&guide);
    dropFile(*guide.dropZone(), writePicture("guide.png", {160, 120}));
    waitFor(
        [&] {
            return !generation().isProcessingGuideImage && generation().processedGuideImages.size() >= 3 &&
                   guide.tiles()[0]->isVisible();
        },
        "the guide mode tiles", 60000);
    screenshot("guide_tiles");
    GuideModeThumbnail* canny = nullptr;
    for (auto* tile : guide.tiles())
        if (tile->mode() == GuideImageMode::canny) canny = tile;
    ASSERT_NE(canny, nullptr);
    QTest::mouseClick(canny, Qt::LeftButton, {}, canny->rect().center());
    waitFor([&] { return generation().selectedGuideMode == GuideImageMode::canny; }, "canny");
    screenshot("guide_canny_selected");
    generate();
    expectImage(64, 80);
    screenshot("guided_image");
    QTest::mouseClick(guide.clearButton(), Qt::LeftButton);
    waitFor([&] { return !generation().guideImage; }, "the guide to clear");

    // The inpainting wizard: the prompt typed first, a source, one stroke, Done;
    // "Fill Region"; generate. The typed prompt is still there after Done.
    typePrompt(QStringLiteral("a fox in the garden"));
    InpaintingSection& inpainting = *generationView().inpaintingSection();
    generationView().formPane()->ensureWidgetVisible(&inpainting);
    QTest::mouseClick(inpainting.editImageButton(), Qt::LeftButton);
    InpaintingWizardSheet* sheet = nullptr;
    waitFor([&] { return (sheet = generationView().wizardSheet()) != nullptr && sheet->isVisible(); }, "the wizard");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
    screenshot("wizard_source_step");
    auto* sourceZone = sheet->findChild<SourceDropZone*>();
    ASSERT_NE(sourceZone, nullptr);
    dropFile(*sourceZone, writePicture("source.png", {96, 96}));
    QPushButton& next = sheet->wizard().footer().nextButton();
    waitFor([&] { return next.isVisible() && next.isEnabled(); }, "the source to be taken", 30000);
    screenshot("wizard_source_chosen");
    QTest::mouseClick(&next, Qt::LeftButton);
    MaskPaintingCanvas* canvas = nullptr;
    waitFor([&] { return (canvas = sheet->findChild<MaskPaintingCanvas*>()) != nullptr && canvas->isVisible(); },
            "the mask canvas");
    QTest::qWait(200);
    paintStroke(*canvas, {0.3, 0.5}, {0.7, 0.5});
    waitFor([&] { return next.isEnabled(); }, "the stroke to count");
    screenshot("wizard_one_stroke");
    // Escape with a painted mask asks before throwing it away; Escape again keeps it.
    QTest::keyClick(sheet, Qt::Key_Escape);
    QMessageBox* discard = nullptr;
    waitFor([&] { return (discard = sheet->wizard().closeConfirmation()) != nullptr && discard->isVisible(); },
            "the discard question");
    EXPECT_EQ(discard->windowTitle(), QStringLiteral("Discard Your Mask?"));
    screenshot("wizard_escape_asks");
    QTest::keyClick(discard, Qt::Key_Escape);
    waitFor([&] { return sheet->wizard().closeConfirmation() == nullptr; }, "the question to close");
    ASSERT_TRUE(generation().inpaintingWizard);
    EXPECT_TRUE(generation().inpaintingWizard->hasMaskChanges());
    EXPECT_TRUE(sheet->isVisible());
    QTest::mouseClick(&next, Qt::LeftButton);
    GenerateStepView* last = nullptr;
    waitFor([&] { return (last = sheet->findChild<GenerateStepView*>()) != nullptr && last->isVisible(); },
            "the last step");
    screenshot("wizard_last_step");
    QTest::mouseClick(&last->doneButton(), Qt::LeftButton);
    waitFor([&] { return generationView().wizardSheet() == nullptr || !generationView().wizardSheet()->isVisible(); },
            "the wizard to close");
    waitFor([&] { return generation().hasInpaintingConfigured() && inpainting.summary()->isVisible(); },
            "the inpainting summary");
    EXPECT_EQ(inpainting.summary()->modeChip()->text(), QStringLiteral("Fill Region"));
    EXPECT_EQ(generation().prompt, "a fox in the garden");
    EXPECT_EQ(generationView().promptSection()->editor()->editor()->toPlainText(),
              QStringLiteral("a fox in the garden"));
    screenshot("inpainting_configured");
    generate();
    // The picture's size, not the form's 64 x 80.
    expectImage(96, 96);
    screenshot("inpainted_image");

    // Opened again (at its mask step, nothing painted yet): Escape closes at once.
    // A new stroke, then the close button: "Discard" throws only that stroke away.
    QTest::mouseClick(inpainting.summary()->editButton(), Qt::LeftButton);
    waitFor([&] { return (sheet = generationView().wizardSheet()) != nullptr && sheet->isVisible(); }, "the wizard");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
    waitFor([&] { return (canvas = sheet->findChild<MaskPaintingCanvas*>()) != nullptr && canvas->isVisible(); },
            "the mask canvas again");
    const SendableCGImage handedMask = *generation().maskImageCG;
    QTest::keyClick(sheet, Qt::Key_Escape);
    waitFor([&] { return !generation().inpaintingWizard; }, "the untouched wizard to close");
    QTest::mouseClick(inpainting.summary()->editButton(), Qt::LeftButton);
    waitFor([&] { return (sheet = generationView().wizardSheet()) != nullptr && sheet->isVisible(); }, "the wizard");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
    waitFor([&] { return (canvas = sheet->findChild<MaskPaintingCanvas*>()) != nullptr && canvas->isVisible(); },
            "the mask canvas again");
    QTest::qWait(200);
    paintStroke(*canvas, {0.5, 0.2}, {0.5, 0.8});
    waitFor([&] { return generation().inpaintingWizard && generation().inpaintingWizard->hasMaskChanges(); },
            "the second stroke");
    QTest::mouseClick(&sheet->wizard().header().closeButton(), Qt::LeftButton);
    waitFor([&] { return (discard = sheet->wizard().closeConfirmation()) != nullptr && discard->isVisible(); },
            "the discard question");
    click(QStringLiteral("Discard"));
    waitFor([&] { return !generation().inpaintingWizard; }, "the wizard to close after Discard");
    ASSERT_TRUE(generation().maskImageCG);
    EXPECT_EQ(*generation().maskImageCG, handedMask);  // the handed-over mask stays as it was
    QTest::mouseClick(inpainting.summary()->clearButton(), Qt::LeftButton);
    waitFor([&] { return !generation().hasInpaintingConfigured(); }, "the inpainting to clear");

    // 5. Cancel during a run of several steps: Generate is back at once, no error;
    // the next Generate completes. Cancel is pressed, not clicked: the mouse on
    // Cancel right after Generate's click would be the second half of a
    // double-click, which is ignored.
    setSteps(12);
    GenerationView& view = generationView();
    QTest::mouseClick(view.generateButton()->generateButton(), Qt::LeftButton);
    waitFor([&] { return generation().isGenerating && view.generateButton()->cancelButton()->isVisible(); },
            "the run to start");
    screenshot("running_before_cancel");
    view.generateButton()->cancelButton()->click();
    QTest::qWait(50);
    EXPECT_FALSE(generation().isGenerating);
    EXPECT_TRUE(view.generateButton()->generateButton()->isVisible());
    EXPECT_TRUE(view.generateButton()->generateButton()->isEnabled());
    screenshot("cancelled");
    QTest::qWait(1500);  // a late report of the cancelled run changes nothing
    EXPECT_FALSE(generation().errorMessage.has_value());
    EXPECT_FALSE(view.errorAlert() && view.errorAlert()->isVisible());
    setSteps(2);
    generate();
    expectImage(64, 80);
    screenshot("after_cancel_generated");

    // Bad input: a width of 5000 is brought to 2048 as it is typed, and said so.
    typeSize(5000, 80, 2048);
    DimensionsSection& dimensions = *view.dimensionsSection();
    EXPECT_EQ(dimensions.widthField()->text(), QStringLiteral("2048"));
    EXPECT_EQ(dimensions.sizeNote()->text(), QStringLiteral("5000 is outside 64 to 2048 pixels, so 2048 is used."));
    screenshot("width_5000_kept_at_2048");
    typeSize(64, 80);

    // Bad input: the model folder gone, offline mode on.
    EXPECT_TRUE(state().settings.offlineModeEnabled);
    e2e::removeModel();
    QTest::mouseClick(view.generateButton()->generateButton(), Qt::LeftButton);
    expectErrorAlert("Model '" + ModelVariant(ModelVariant::quantized8bit).displayName() +
                     "' is not downloaded. Disable Offline Mode in Settings to download it, or connect to a "
                     "network that allows HuggingFace access.");
    screenshot("error_model_missing_offline");
    dismissErrorAlert();
    e2e::restoreModel();

    // 6. The gallery's Delete asks first: Escape keeps the image, "Delete" removes it.
    GalleryView& shelf = galleryView();
    waitFor([&] { return shelf.countLabel().text() == QStringLiteral("5 of 5 images"); }, "five images");
    GalleryGridView& cards = shelf.gridView();
    QTest::mouseClick(cards.viewport(), Qt::LeftButton, {}, cards.visualRect(cards.model()->index(0, 0)).center());
    waitFor([&] { return state().gallery.selectedImageDetail.has_value(); }, "the selected image");
    const std::string doomed = state().gallery.selectedItem->id;
    const auto askToDelete = [&] {
        QTest::mouseClick(&shelf.detailView().deleteButton(), Qt::LeftButton);
        QMessageBox* question = nullptr;
        waitFor([&] { return (question = shelf.deleteConfirmation()) != nullptr && question->isVisible(); },
                "the delete question");
        return question;
    };
    QMessageBox* question = askToDelete();
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Delete Image?"));
    screenshot("gallery_delete_asks");
    QTest::keyClick(question, Qt::Key_Escape);
    waitFor([&] { return shelf.deleteConfirmation() == nullptr; }, "the question to close");
    QTest::qWait(300);
    EXPECT_EQ(state().gallery.totalCount, 5);
    EXPECT_TRUE(state().gallery.selectedItem.has_value());
    question = askToDelete();
    QAbstractButton* confirm = nullptr;
    for (QAbstractButton* button : question->buttons())
        if (button->text() == QStringLiteral("Delete")) confirm = button;
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
    waitFor([&] { return shelf.countLabel().text() == QStringLiteral("4 of 4 images"); }, "the image to go");
    EXPECT_FALSE(state().gallery.selectedItem.has_value());
    for (const GalleryItem& item : state().gallery.galleryItems) EXPECT_NE(item.id, doomed);
    screenshot("gallery_after_delete");
}

/// A keyboard user adds a guide image: Tab to the drop zone (its focus ring shows),
/// Space opens the file dialog, the file's path typed there and Return take it;
/// Tab and Space then choose a mode and clear the guide again. Nothing is
/// generated, so the gallery the relaunch counts stays as it is.
TEST_F(EndToEnd, TheKeyboardAloneAddsAGuideImage) {
    ASSERT_FALSE(e2e::isRelaunch());
    // Run alone, the onboarding is up first: Return walks through it.
    for (int i = 0; i < 5 && state().showOnboarding; ++i) {
        waitFor([&] { return appView().onboardingSheet() && appView().onboardingSheet()->isActiveWindow(); },
                "the onboarding");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::qWait(100);
    }
    ASSERT_FALSE(state().showOnboarding);
    const fs::path picture = writePicture("keyboard_guide.png", {120, 90});

    // The prompt by a click and typing; then Tab, Tab, ... to the drop zone.
    typePrompt(QStringLiteral("a lighthouse at dusk"));
    GuideImageSection& guide = *generationView().guideImageSection();
    GuideDropZone* zone = guide.dropZone();
    ASSERT_TRUE(zone->isVisible());
    const auto tabTo = [&](const std::function<bool(QWidget*)>& wanted, const char* what) {
        for (int i = 0; i < 40 && !wanted(QApplication::focusWidget()); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::qWait(20);
        }
        ASSERT_TRUE(wanted(QApplication::focusWidget())) << "Tab never reached " << what;
    };
    tabTo([&](QWidget* w) { return w == zone; }, "the guide image's drop zone");
    EXPECT_TRUE(look::showsFocusRing(*zone));
    screenshot("keyboard_guide_zone_focused");

    // Space: the file dialog, driven from inside its own event loop.
    bool typed = false;
    QTimer dialogDriver;
    dialogDriver.setInterval(100);
    QObject::connect(&dialogDriver, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(top);
            if (!dialog || !dialog->isVisible() || typed) continue;
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name || !dialog->isActiveWindow()) return;
            typed = true;
            screenshot("keyboard_file_dialog");
            QTest::keyClicks(name, QString::fromStdString(picture.string()));
            QTest::keyClick(name, Qt::Key_Return);
        }
    });
    dialogDriver.start();
    QTest::keyClick(zone, Qt::Key_Space);
    waitFor(
        [&] {
            return typed && generation().guideImage && !generation().isProcessingGuideImage &&
                   generation().processedGuideImages.size() >= 3 && guide.tiles()[0]->isVisible();
        },
        "the guide image and its mode tiles", 60000);
    dialogDriver.stop();
    EXPECT_EQ(generation().guideImageURL, picture);
    screenshot("keyboard_guide_added");

    // Tab to the edge tile, Space chooses it.
    tabTo(
        [](QWidget* w) {
            auto* tile = qobject_cast<GuideModeThumbnail*>(w);
            return tile && tile->mode() == GuideImageMode::canny;
        },
        "the edge tile");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    waitFor([&] { return generation().selectedGuideMode == GuideImageMode::canny; }, "canny");
    screenshot("keyboard_guide_canny");

    // Shift+Tab back to "Clear", Space: the zone again.
    for (int i = 0; i < 20 && QApplication::focusWidget() != guide.clearButton(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::qWait(20);
    }
    ASSERT_EQ(QApplication::focusWidget(), guide.clearButton()) << "Shift+Tab never reached Clear";
    QTest::keyClick(guide.clearButton(), Qt::Key_Space);
    waitFor([&] { return !generation().guideImage && zone->isVisible(); }, "the guide to clear");
    screenshot("keyboard_guide_cleared");
}

TEST_F(EndToEnd, SecondLaunchKeepsEverything) {
    ASSERT_TRUE(e2e::isRelaunch()) << "runs in the relaunched process only";
    screenshot("started");
    QTest::qWait(500);
    EXPECT_FALSE(state().showOnboarding);
    EXPECT_EQ(appView().onboardingSheet(), nullptr);
    EXPECT_TRUE(state().settings.autoSave);
    EXPECT_TRUE(state().settings.offlineModeEnabled);
    EXPECT_EQ(state().settings.defaultModel, ModelVariant::quantized8bit);
    const auto written = LoRACatalog::decode(e2e::readFile(e2e::dataHome() / "Quorvane" / "lora-catalog.json"));
    EXPECT_EQ(written.loras.size(), LoRACatalog::bundled().loras.size());
    GalleryView& gallery = galleryView();
    // Two saved by hand and by auto-save, then the guided, the inpainted and the
    // one after the cancel, auto-saved; one of the five deleted.
    waitFor([&] { return gallery.countLabel().text() == QStringLiteral("4 of 4 images"); }, "the kept gallery");
    screenshot("gallery_kept");
    QCheckBox& autoSave = settingsCheckBox(QStringLiteral("Automatically save images to Gallery"));
    EXPECT_TRUE(autoSave.isChecked());
    screenshot("settings_kept");
    // The style catalogue on the Generation panel.
    generationView();
    waitFor([&] { return generation().availableLoras.size() == LoRACatalog::bundled().loras.size(); }, "the styles");
    screenshot("generation_panel");
}

/// Quitting and starting again: the same folders, a new process.
TEST_F(EndToEnd, QuitAndStartAgain) {
    ASSERT_FALSE(e2e::isRelaunch());
    app->mainWindow()->close();
    QTest::qWait(200);
    app.reset();
    const int exitCode = e2e::runRelaunch();
    EXPECT_EQ(exitCode, 0) << "the second launch failed; see its output above";
}

}  // namespace
}  // namespace quorvane
