#pragma once
// Onboarding page 1: the two Turbo models as cards, a note on the machine's
// memory and one on the folder the models are stored in.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "core/models/model_variant.h"

class QLabel;

namespace quorvane {

class ModelOptionCard;

class ModelSelectionStep : public QWidget {
    Q_OBJECT
public:
    /// `onSelect` runs when a card is clicked, with that card's model.
    explicit ModelSelectionStep(std::function<void(ModelVariant)> onSelect, QWidget* parent = nullptr);

    /// Shows which card is chosen.
    void setSelectedModel(ModelVariant model);
    /// Shows the memory note for a machine of `physicalMemory` bytes.
    void setPhysicalMemory(std::uint64_t physicalMemory);
    /// Shows where models are stored: `folder`, with the home folder written "~".
    void setModelFolder(const QString& folder);

private:
    ModelOptionCard* quantizedCard_;
    ModelOptionCard* fullCard_;
    QLabel* memoryNote_;
    QLabel* storageNote_;
};

}  // namespace quorvane
