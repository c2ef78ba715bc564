#pragma once
// A clickable card offering one model: icon tile, title with badge, description
// and download size, and a check mark while it is the chosen one. Tab reaches it
// (with the keyboard focus ring) and Space chooses it.

#include <QAbstractButton>

class QLabel;

namespace quorvane {

class ModelOptionCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString subtitle;  ///< shown as a badge beside the title
        QString description;
        QString downloadSize;
    };

    /// `icon` is a symbol name; clicks reach the caller through QAbstractButton::clicked.
    ModelOptionCard(Texts texts, QString icon, QWidget* parent = nullptr);

    const QString& title() const { return texts_.title; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render();

    Texts texts_;
    QString icon_;
    bool selected_ = false;
    QLabel* tile_;
    QLabel* checkmark_;
};

}  // namespace quorvane
