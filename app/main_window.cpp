#include "app/main_window.h"

#include <algorithm>

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include "app/app_delegate.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/look/pending_edit.h"

namespace quorvane {

namespace {

const QKeySequence clearPromptShortcut(Qt::CTRL | Qt::Key_Backspace);

/// Whether the widget takes typed text (a read-only field takes no word-delete).
bool isTextInput(const QObject* object) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(object)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QTextEdit*>(object)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(object)) return !edit->isReadOnly();
    if (const auto* box = qobject_cast<const QAbstractSpinBox*>(object)) return !box->isReadOnly();
    if (const auto* combo = qobject_cast<const QComboBox*>(object)) return combo->isEditable();
    return false;
}

/// Ctrl+Backspace deletes the word before the cursor in a text input: while one
/// has the focus, the key goes to it rather than to "Clear Prompt".
class TextInputKeepsWordDelete : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride && isTextInput(watched)) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (QKeySequence(key->keyCombination()) == clearPromptShortcut) event->accept();
        }
        return false;
    }
};

constexpr int geometryRecordDelayMs = 500;

/// The About box's least width: room for its whole title beside the window
/// manager's buttons, which cut a long title short on a narrow window.
constexpr int aboutMinimumWidth = 320;

}  // namespace

MainWindow::MainWindow(AppView::Store store, AppView::Panels panels, OnboardingView::PhysicalMemory physicalMemory,
                       QWidget* parent)
    : QMainWindow(parent),
      store_(store),
      appView_(new AppView(std::move(store), std::move(panels), std::move(physicalMemory))),
      geometryTimer_(new QTimer(this)) {
    setWindowTitle(QString::fromLatin1(AppDelegate::mainWindowTitle));
    // A drag moves and resizes the window many times: it is recorded once it rests.
    geometryTimer_->setSingleShot(true);
    geometryTimer_->setInterval(geometryRecordDelayMs);
    connect(geometryTimer_, &QTimer::timeout, this, [this] {
        if (recordGeometry_) recordGeometry_(saveGeometry());
    });
    setCentralWidget(appView_);
    resize(defaultWidth, defaultHeight);
    buildMenus();
    qApp->installEventFilter(new TextInputKeepsWordDelete(this));
}

void MainWindow::keepWithinScreen() {
    const QScreen* shown = screen();
    if (!shown) return;
    const QRect available = shown->availableGeometry();
    // Before the window is shown its frame is unknown: a title bar's room is kept.
    const int titleBar = std::max(frameGeometry().height() - height(), 32);
    const QSize fitted =
        size().boundedTo(QSize(available.width(), available.height() - titleBar)).expandedTo(minimumSize());
    if (fitted != size()) resize(fitted);
    // A window not placed yet (no size and place kept) is left to the window manager.
    if (!testAttribute(Qt::WA_Moved)) return;
    // The window's own area goes below the title bar's room. It is placed by its own
    // area (setGeometry), not by `move`, which places the frame: the frame's border
    // would shift the window by its width at every launch.
    const QRect room = available.adjusted(0, titleBar, 0, 0);
    const QRect client(geometry().topLeft(), fitted);
    if (!room.contains(client)) {
        setGeometry(QRect(
            QPoint(std::clamp(client.left(), room.left(), std::max(room.left(), room.right() + 1 - client.width())),
                   std::clamp(client.top(), room.top(), std::max(room.top(), room.bottom() + 1 - client.height()))),
            fitted));
    }
}

QAction* MainWindow::command(QMenu& menu, const QString& text, const QKeySequence& shortcut,
                             AppFeature::Action action) {
    QAction* item = menu.addAction(text);
    item->setShortcut(shortcut);
    // A shortcut leaves the focus where it was: a field still being typed in commits first.
    connect(item, &QAction::triggered, this, [this, action = std::move(action)] {
        look::finishPendingEdit();
        store_.send(action);
    });
    return item;
}

void MainWindow::geometryChanged() {
    if (recordGeometry_ && isVisible()) geometryTimer_->start();
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    geometryChanged();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    geometryChanged();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (recordGeometry_ && isVisible()) {
        geometryTimer_->stop();
        recordGeometry_(saveGeometry());
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isActiveWindow()) return;
    // A click on the window while a sheet of it (a modal dialog) is up: the window
    // manager may make the window active, but it takes no input, so the keyboard
    // goes back to the sheet, in front.
    QWindow* modal = QGuiApplication::modalWindow();
    if (!modal || modal == windowHandle() || !modal->isVisible()) return;
    if (modal->modality() != Qt::ApplicationModal && modal->transientParent() != windowHandle()) return;
    QMetaObject::invokeMethod(
        this,
        [modal = QPointer<QWindow>(modal)] {
            if (!modal || !modal->isVisible()) return;
            modal->raise();
            modal->requestActivate();
        },
        Qt::QueuedConnection);
}

void MainWindow::showAbout() {
    QMessageBox box(QMessageBox::NoIcon, tr("About Quorvane"),
                    QStringLiteral("<b>Quorvane</b> %1").arg(QApplication::applicationVersion()), QMessageBox::Ok,
                    this);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(aboutMinimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

void MainWindow::quit() {
    // The inpainting wizard closes first, as its own close does (asking first when a
    // painted mask would be lost), and the state takes it down; the windows close
    // after that, or not at all when the user keeps the mask.
    if (auto* wizard = findChild<InpaintingWizardSheet*>(); wizard && wizard->isVisible()) {
        wizard->closeThen(
            [] { QMetaObject::invokeMethod(qApp, &QApplication::closeAllWindows, Qt::QueuedConnection); });
        return;
    }
    QApplication::closeAllWindows();
}

void MainWindow::buildMenus() {
    QMenuBar* bar = menuBar();

    // No "New": the application has one main window.
    QMenu* file = bar->addMenu(tr("&File"));
    QAction* quit = file->addAction(tr("&Quit"), this, &MainWindow::quit);
    // Ctrl+Q itself: QKeySequence::Quit is empty where the platform theme names no quit key.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // The window's own actions: its sheets take them, so Ctrl+Q also quits while
    // a sheet has the keyboard.
    addAction(quit);

    QMenu* generation = bar->addMenu(tr("&Generation"));
    generateImage_ = command(*generation, tr("Generate Image"), QKeySequence(Qt::CTRL | Qt::Key_G),
                             AppFeature::Generation{GenerationFeature::GenerateTapped{}});
    generation->addSeparator();
    clearPrompt_ = command(*generation, tr("Clear Prompt"), clearPromptShortcut,
                           AppFeature::Generation{GenerationFeature::ClearPrompt{}});

    QMenu* gallery = bar->addMenu(tr("G&allery"));
    refreshGallery_ = command(*gallery, tr("Refresh Gallery"), QKeySequence(Qt::CTRL | Qt::Key_R),
                              AppFeature::Gallery{GalleryFeature::LoadInitialPage{}});

    // The application's own items: "About" first, the update check after it.
    QMenu* help = bar->addMenu(tr("&Help"));
    QAction* about = help->addAction(tr("About Quorvane"), this, &MainWindow::showAbout);
    about->setMenuRole(QAction::AboutRole);
    checkForUpdates_ = command(*help, tr("Check for Updates..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U),
                               AppFeature::Settings{SettingsFeature::CheckForAppUpdates{}});
    checkForUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
}

}  // namespace quorvane
