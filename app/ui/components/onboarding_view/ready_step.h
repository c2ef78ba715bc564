#pragma once
// Onboarding page 2: the summary of the chosen model, three tips and "Get Started".

#include <QWidget>

#include <functional>

#include "core/models/model_variant.h"

class QLabel;

namespace quorvane {

class ReadyStep : public QWidget {
    Q_OBJECT
public:
    /// `onComplete` runs on every click of "Get Started".
    explicit ReadyStep(std::function<void()> onComplete, QWidget* parent = nullptr);

    /// Shows the summary of a model.
    void setSelectedModel(ModelVariant model);

private:
    QLabel* summarySymbol_;
    QLabel* summaryText_;
};

}  // namespace quorvane
