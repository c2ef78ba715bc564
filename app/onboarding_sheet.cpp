#include "app/onboarding_sheet.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace quorvane {

OnboardingSheet::OnboardingSheet(OnboardingView::OnComplete onComplete, OnboardingView::PhysicalMemory physicalMemory,
                                 QWidget* parent)
    : QDialog(parent),
      view_(new OnboardingView(std::move(onComplete), std::move(physicalMemory))) {
    setWindowTitle(tr("Welcome to Quorvane"));
    // Asks the window manager for a title bar without buttons (some draw a close
    // button all the same: `closeEvent` answers it).
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(view_->sizeHint());
}

void OnboardingSheet::dismiss() {
    dismissing_ = true;
    hide();
}

void OnboardingSheet::reject() {}

void OnboardingSheet::closeEvent(QCloseEvent* event) {
    // The window manager's close arrives spontaneously and is refused; the
    // application's own closing of every window at quit is not.
    if (event->spontaneous() && !dismissing_) {
        event->ignore();
        return;
    }
    // Not QDialog's, which would ask `reject` and so keep the sheet.
    QWidget::closeEvent(event);
}

}  // namespace quorvane
