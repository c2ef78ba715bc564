#include "app/onboarding_sheet.h"

#include <QVBoxLayout>

namespace quorvane {

OnboardingSheet::OnboardingSheet(OnboardingView::OnComplete onComplete,
                                 OnboardingView::PhysicalMemory physicalMemory, QWidget* parent)
    : QDialog(parent), view_(new OnboardingView(std::move(onComplete), std::move(physicalMemory))) {
    setWindowTitle(tr("Welcome to Quorvane"));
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

void OnboardingSheet::reject() {
    if (!dismissing_ && !reported_) {
        reported_ = true;
        emit closedByUser();
    }
    QDialog::reject();
}

}  // namespace quorvane
