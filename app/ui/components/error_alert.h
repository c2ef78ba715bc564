#pragma once
// The "Error" alert of a screen whose feature keeps an optional error text (the
// generation screen, the gallery): shown
// exactly while the text is there, with the text verbatim and one "OK". The alert
// never closes itself: "OK", Escape and the window's close button each call
// `onDismiss` once, and the alert goes when the presenter shows no text.

#include <functional>
#include <optional>
#include <string>

#include <QDialog>

class QLabel;
class QPushButton;

namespace quorvane {

class ErrorAlert : public QDialog {
    Q_OBJECT
public:
    explicit ErrorAlert(std::function<void()> onDismiss, QWidget* parent = nullptr);

    /// Opens the alert with `message`, or closes it for none.
    void present(const std::optional<std::string>& message);

    QString text() const;
    QPushButton* okButton() const { return ok_; }

    /// Every way of closing asks; only the presenter closes.
    void done(int result) override;
    /// Opens a waiting alert once its owner is shown in its window.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onDismiss_;
    QLabel* message_;
    QPushButton* ok_;
    /// A message is to be shown (the alert may still wait for its window to be shown).
    bool wanted_ = false;
};

}  // namespace quorvane
