#pragma once
// The window-modal dialog the main window shows the first-run onboarding in. As a
// sheet it cannot be closed on its own: Esc and the window manager's close leave
// it up, so only "Get Started" ends the onboarding and a stray key or click never
// ends it for good with no model chosen. Quitting the application closes it with
// everything else, and the onboarding comes back at the next launch. It closes
// when the presenter dismisses it.

#include <QDialog>

#include "app/ui/components/onboarding_view/onboarding_view.h"

namespace quorvane {

class OnboardingSheet : public QDialog {
    Q_OBJECT

public:
    OnboardingSheet(OnboardingView::OnComplete onComplete, OnboardingView::PhysicalMemory physicalMemory,
                    QWidget* parent);

    OnboardingView& onboardingView() const { return *view_; }

    /// Closes the sheet.
    void dismiss();

public slots:
    /// Esc: the sheet stays.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    OnboardingView* view_;
    bool dismissing_ = false;
};

}  // namespace quorvane
