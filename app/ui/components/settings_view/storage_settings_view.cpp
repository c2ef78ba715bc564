/*
 * Lays out three sections, then ties them to the settings store in both directions. Clicks on the
 * model controls send actions, and observations of separate parts of the state write the texts and
 * show, hide, enable or disable the widgets. Deleting models is confirmed through a flag in the
 * store, so that alert follows the state, while clearing the gallery is confirmed through a flag
 * the view keeps itself. The rows have to be built before the observations are made, because the
 * callbacks use them.
 */
#include "app/ui/components/settings_view/storage_settings_view.h"

#include <filesystem>
#include <system_error>

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedLayout>
#include <QStringList>
#include <QVBoxLayout>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/components/settings_view/elided_label.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/components/settings_view/settings_section.h"
#include "app/ui/components/settings_view/settings_texts.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using F = SettingsFeature;
using State = F::State;

namespace {

// Makes a value label with no text; the observations in the constructor fill it in. The object
// name is read as Latin-1.
QLabel* secondaryValue(const char* name) {
    auto* label = look::styledLabel({}, TextStyle::body, SemanticColor::secondary);
    label->setObjectName(QLatin1String(name));
    return label;
}

QPushButton* destructiveButton(const QString& text) {
    auto* button = new QPushButton(text);
    look::setButtonStyle(*button, look::ButtonStyle::destructive);
    return button;
}

// Wraps a widget so that the stretch after it takes the spare width. Without it a button would be
// placed directly in the row and could be widened to fill it.
QWidget* leftAligned(QWidget* widget) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(widget);
    row->addStretch(1);
    return holder;
}

/// The disk usage: the size, or a spinner while the information loads.
struct DiskUsage {
    // Loading and size travel as one value, so a single callback decides between the spinner and
    // the text.
    bool loading;
    std::int64_t size;
    bool operator==(const DiskUsage&) const = default;
};

/// What the "Delete Downloaded Models" button depends on.
struct DeleteAvailability {
    std::int64_t size;
    bool deleting;
    bool operator==(const DeleteAvailability&) const = default;
};

}  // namespace

// The three row pointers start as null because `addRow` creates the rows in the body. The other
// widgets are made here without a parent and get one when their layouts are installed.
StorageSettingsView::StorageSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      environment_(std::move(environment)),
      cachePath_(new ElidedLabel(Qt::ElideMiddle)),
      reveal_(new QPushButton(QStringLiteral("Reveal"))),
      cacheSize_(secondaryValue("cacheSize")),
      cacheSizeIndicator_(new look::ActivityIndicator),
      downloadedRow_(nullptr),
      downloaded_(new ElidedLabel(Qt::ElideRight)),
      update8bitRow_(nullptr),
      updateFullRow_(nullptr),
      deleteModels_(destructiveButton(QStringLiteral("Delete Downloaded Models"))),
      imageCount_(secondaryValue("imageCount")),
      clearImages_(destructiveButton(QStringLiteral("Clear All Images"))) {
    cachePath_->setObjectName(QStringLiteral("cachePath"));
    look::setTextStyle(*cachePath_, TextStyle::caption);
    look::setTextColor(*cachePath_, SemanticColor::secondary);
    downloaded_->setObjectName(QStringLiteral("downloaded"));
    downloaded_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    look::setTextColor(*downloaded_, SemanticColor::secondary);
    auto* column = settingsPageColumn(*this);

    // AI Models.
    auto* cacheLabels = new QVBoxLayout;
    cacheLabels->setSpacing(2);
    cacheLabels->addWidget(new QLabel(QStringLiteral("Model Cache")));
    cacheLabels->addWidget(cachePath_);
    auto* cacheRow = new QHBoxLayout;
    // The labels take the spare width, so a long path is shortened in its middle while the Reveal
    // button keeps its size.
    cacheRow->addLayout(cacheLabels, 1);
    cacheRow->addWidget(reveal_);

    // The spinner and the size share one box as the row's value; the disk usage observation shows
    // one and hides the other.
    auto* sizeValue = new QWidget;
    auto* sizeStack = new QHBoxLayout(sizeValue);
    sizeStack->setContentsMargins(0, 0, 0, 0);
    sizeStack->addWidget(cacheSizeIndicator_);
    sizeStack->addWidget(cacheSize_);

    auto* downloadedLine = new QHBoxLayout;
    downloadedLine->addWidget(new QLabel(QStringLiteral("Downloaded")));
    downloadedLine->addSpacing(16);
    downloadedLine->addWidget(downloaded_, 1);

    // Builds the line for one model variant. The variant is captured by value because the click
    // comes long after this call has returned, and it tells the store which of the two notices to
    // dismiss.
    auto updateNotice = [this](const QString& text, ModelVariant model) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(8);
        auto* icon = new QLabel;
        look::setSymbol(*icon, QStringLiteral("arrow.down.circle.fill"), 16, SemanticColor::blue);
        line->addWidget(icon);
        line->addWidget(look::styledLabel(text, TextStyle::body, SemanticColor::secondary));
        line->addStretch(1);
        auto* dismiss = new QPushButton(QStringLiteral("Dismiss"));
        look::setButtonStyle(*dismiss, look::ButtonStyle::borderless);
        connect(dismiss, &QPushButton::clicked, this,
                [this, model] { store_.send(F::DismissUpdateNotification{model}); });
        line->addWidget(dismiss);
        return line;
    };

    auto* models = new SettingsSection(QStringLiteral("AI Models"));
    models->addRow(cacheRow);
    models->addRow(labelValueRow(QStringLiteral("Disk Usage"), sizeValue));
    // The whole row is kept, not just the label inside it, so that the "Downloaded" caption
    // disappears together with the names.
    downloadedRow_ = models->addRow(downloadedLine);
    update8bitRow_ =
        models->addRow(updateNotice(QStringLiteral("Update available for 8-bit model"), ModelVariant::quantized8bit));
    updateFullRow_ =
        models->addRow(updateNotice(QStringLiteral("Update available for full model"), ModelVariant::full));
    models->addRow(leftAligned(deleteModels_));
    update8bitRow_->setObjectName(QStringLiteral("update8bit"));
    updateFullRow_->setObjectName(QStringLiteral("updateFull"));

    // Gallery.
    auto* gallery = new SettingsSection(QStringLiteral("Gallery"));
    gallery->addRow(labelValueRow(QStringLiteral("Saved Images"), imageCount_));
    gallery->addRow(leftAligned(clearImages_));

    // Location.
    auto* location = new QVBoxLayout;
    location->setSpacing(8);
    auto* intro =
        look::styledLabel(QStringLiteral("All Quorvane data is stored locally on your computer:"),
                          TextStyle::callout, SemanticColor::secondary);
    intro->setWordWrap(true);
    location->addWidget(intro);
    auto* bullets = new QVBoxLayout;
    bullets->setContentsMargins(8, 0, 0, 0);
    bullets->setSpacing(4);
    for (const char* line : {"Images & Gallery", "Settings & Preferences", "LoRA Catalog"})
        bullets->addWidget(look::styledLabel(QStringLiteral("\u2022 ") + QLatin1String(line), TextStyle::callout,
                                             SemanticColor::secondary));
    location->addLayout(bullets);
    auto* showFolder = new QPushButton(QStringLiteral("Show in File Manager"));
    location->addWidget(leftAligned(showFolder));
    auto* locationSection = new SettingsSection(QStringLiteral("Location"));
    locationSection->addRow(location);

    column->addWidget(models);
    column->addWidget(gallery);
    column->addWidget(locationSection);
    column->addStretch(1);

    // These two only send an action. The delete button opens no alert itself: the alert appears
    // when the store sets `showDeleteModelConfirmation`, which is observed below.
    connect(reveal_, &QPushButton::clicked, this, [this] { store_.send(F::RevealModelCacheInFinder{}); });
    connect(deleteModels_, &QPushButton::clicked, this, [this] { store_.send(F::DeleteModelsTapped{}); });
    // The store takes no part until the user confirms, so this goes to the view's own flag.
    connect(clearImages_, &QPushButton::clicked, this, [this] { setShowClearConfirmation(true); });
    connect(showFolder, &QPushButton::clicked, this, [this] { showDataFolder(); });

    // The observations are kept in a member, so they live as long as the view whose widgets their
    // callbacks use.
    observations_.push_back(store_.observe([](const State& s) { return s.modelCachePath; },
                                           [this](const std::string& path) {
                                               const QString text = QString::fromStdString(path);
                                               // The home folder is asked for on each change of the
                                               // path, and the label gets the display form; the
                                               // state keeps the full path.
                                               cachePath_->setFullText(
                                                   cachePathDisplay(text, environment_.homeFolder()));
                                               // With an empty path there is no folder to reveal.
                                               reveal_->setEnabled(!path.empty());
                                           }));
    observations_.push_back(store_.observe(
        [](const State& s) {
            return DiskUsage{s.isLoadingCacheInfo, s.modelCacheSize};
        },
        [this](const DiskUsage& usage) {
            // Exactly one of the two is visible. The text is set even while loading, but stays
            // hidden until `loading` becomes false.
            cacheSizeIndicator_->setVisible(usage.loading);
            cacheSize_->setVisible(!usage.loading);
            cacheSize_->setText(cacheSizeText(usage.size));
        }));
    observations_.push_back(store_.observe([](const State& s) { return s.cachedModels; },
                                           [this](const std::vector<std::string>& names) {
                                               QStringList texts;
                                               for (const std::string& name : names)
                                                   texts << QString::fromStdString(name);
                                               // Two names "a" and "b" give "a, b". An empty list
                                               // gives an empty text, and the next step hides the
                                               // row.
                                               downloaded_->setFullText(texts.join(QStringLiteral(", ")));
                                               downloadedRow_->setVisible(!names.empty());
                                           }));
    observations_.push_back(store_.observe([](const State& s) { return s.modelUpdateAvailable; },
                                           [this](const std::map<ModelVariant, bool>& available) {
                                               // A variant missing from the map counts as having no
                                               // update. `find` is used because the map is const
                                               // and `operator[]` would have to insert the missing
                                               // key.
                                               auto shows = [&](ModelVariant model) {
                                                   auto found = available.find(model);
                                                   return found != available.end() && found->second;
                                               };
                                               update8bitRow_->setVisible(shows(ModelVariant::quantized8bit));
                                               updateFullRow_->setVisible(shows(ModelVariant::full));
                                           }));
    observations_.push_back(store_.observe(
        [](const State& s) {
            // The button needs both values: a size of 5000 with no deletion running enables it,
            // while a size of 0, or any size during a deletion, disables it.
            return DeleteAvailability{s.modelCacheSize, s.isDeletingModels};
        },
        [this](const DeleteAvailability& a) { deleteModels_->setEnabled(a.size != 0 && !a.deleting); }));
    observations_.push_back(store_.observe([](const State& s) { return s.galleryImageCount; },
                                           [this](std::int64_t count) {
                                               imageCount_->setText(QString::number(count));
                                               // A count of 0 is still shown as "0", but there is
                                               // nothing to clear.
                                               clearImages_->setEnabled(count != 0);
                                           }));
    // The alert is opened and closed from the state alone, so the flag has to be reset when the
    // user closes it; the alert's handler does that.
    observations_.push_back(store_.observe([](const State& s) { return s.showDeleteModelConfirmation; },
                                           [this](bool show) { renderDeleteConfirmation(show); }));
    // The message is optional, and the handler passed along sends the action that dismisses the
    // error in the store.
    observations_.push_back(store_.observe([](const State& s) { return s.deleteModelsError; },
                                           [this](const std::optional<std::string>& m) {
                                               renderErrorAlert(this, deleteErrorAlert_,
                                                                QStringLiteral("Models Not Deleted"), m, [this] {
                                                                    store_.send(F::DismissDeleteModelsError{});
                                                                });
                                           }));
}

void StorageSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // the window came back, not the tab
    // Both requests go out each time the tab is shown by the application, so figures that changed
    // while another tab was in front are asked for again. The results arrive through the
    // observations.
    store_.send(F::LoadGalleryStats{});
    store_.send(F::LoadModelCacheInfo{});
}

// Records the flag, then opens the alert if it is asked for and none is open. A second request
// while the alert is open changes nothing on screen.
void StorageSettingsView::setShowClearConfirmation(bool show) {
    showClearConfirmation_ = show;
    if (!show || clearConfirmation_) return;
    // The count is read once, when the alert is made: with 12 images the text says "all 12
    // images", and it does not follow later changes of the count.
    QMessageBox* alert = makeAlert(this, QStringLiteral("Clear All Images?"),
                                   QStringLiteral("This will permanently delete all %1 images. This cannot be undone.")
                                       .arg(store_.state()->galleryImageCount));
    clearConfirmation_ = alert;
    QPushButton* clear = addDestructiveChoice(*alert, QStringLiteral("Clear"));
    // The handler compares the clicked button with Clear, so any other way of closing only resets
    // the pointer and the flag. Both are reset before the action is sent, so the view already
    // counts the alert as gone when the store reacts.
    openAlert(*alert, [this, clear](QAbstractButton* clicked) {
        clearConfirmation_ = nullptr;
        showClearConfirmation_ = false;
        if (clicked == clear) store_.send(F::ClearGallery{});
    });
}

// Brings the alert in line with the store's flag: false closes it quietly, true opens it unless it
// is already there.
void StorageSettingsView::renderDeleteConfirmation(bool show) {
    if (!show) {
        // Closed by the settings (a deletion began): the user closed nothing.
        closeQuietly(deleteConfirmation_);
        return;
    }
    // An alert already open is left as it is, so its text keeps the size read when it was made.
    if (deleteConfirmation_) return;
    QMessageBox* alert = makeAlert(
        this, QStringLiteral("Delete Downloaded Models?"),
        QStringLiteral("This will delete %1 of downloaded AI models. You'll need to download them again to generate "
                       "images.")
            .arg(byteCountText(store_.state()->modelCacheSize)));
    deleteConfirmation_ = alert;
    QPushButton* deleteButton = addDestructiveChoice(*alert, QStringLiteral("Delete"));
    // "Delete" asks for the deletion; every close of the alert (Delete, Cancel, Esc)
    // then tells the settings it has gone.
    openAlert(*alert, [this, deleteButton](QAbstractButton* clicked) {
        // Cleared before the sends: they can turn the flag off and lead back to
        // `renderDeleteConfirmation(false)`, which then finds no alert left to close. The
        // confirmation goes first, so the deletion is requested before the flag is dismissed.
        deleteConfirmation_ = nullptr;
        if (clicked == deleteButton) store_.send(F::DeleteModelsConfirmed{});
        store_.send(F::DismissDeleteModelsConfirmation{});
    });
}

void StorageSettingsView::showDataFolder() {
    // Only an existing folder is opened; anything else opens nothing and says nothing.
    const std::filesystem::path folder = environment_.applicationDataFolder();
    // With an error code, `is_directory` does not throw for a folder that is missing or can't be
    // read; it returns false and the method ends there.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    // `openUrl` serves web addresses too, so the local path is turned into a file URL first.
    environment_.openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace quorvane
