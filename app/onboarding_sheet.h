#pragma once
// The window-modal dialog the main window shows the first-run onboarding in. It
// tells its presenter when the user closed it (Esc, the window's close button)
// and closes silently when the presenter dismisses it.

#include <QDialog>

#include "app/ui/components/onboarding_view/onboarding_view.h"

namespace quorvane {

class OnboardingSheet : public QDialog {
    Q_OBJECT

public:
    OnboardingSheet(OnboardingView::OnComplete onComplete, OnboardingView::PhysicalMemory physicalMemory,
                    QWidget* parent);

    OnboardingView& onboardingView() const { return *view_; }

    /// Closes the sheet without reporting a close by the user.
    void dismiss();

signals:
    /// The user closed the sheet; emitted at most once.
    void closedByUser();

public slots:
    void reject() override;

private:
    OnboardingView* view_;
    bool dismissing_ = false;
    bool reported_ = false;
};

}  // namespace quorvane
