#pragma once
// Onboarding page 0: the welcome.

#include <QWidget>

namespace quorvane {

class WelcomeStep : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeStep(QWidget* parent = nullptr);
};

}  // namespace quorvane
