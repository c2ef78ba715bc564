#pragma once
// The end of the generation form: the prominent "Generate Image" button (Ctrl+Return)
// while nothing runs; while a generation runs, a progress panel with the bar, a
// status text made from the pipeline's stage, the percentage, a note during
// one-time downloads, and "Cancel".

#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvane {

class GenerateButton : public QWidget {
    Q_OBJECT
public:
    explicit GenerateButton(GenerationViewStore store, QWidget* parent = nullptr);

    /// The status line: the download text while downloading, else the stage as the
    /// user reads it ("Denoising" → "Creating image...", other loading stages →
    /// "Loading model...", unknown stages verbatim).
    static std::string progressText(const GenerationFeature::State& state);
    /// The fraction shown: files done while downloading with a known total, steps
    /// done while denoising with a known total, else the reported progress.
    static double progressValue(const GenerationFeature::State& state);
    /// The bar's position, 0 to 1; 0 for a value that is not a number.
    static double barFraction(double value);
    /// The whole percentage cut toward zero ("99%" for 0.999); "0%" for a value
    /// that is not a finite number.
    static std::string percentText(double value);
    /// The one-time download note, empty while not downloading.
    static std::string downloadNote(const GenerationFeature::State& state);

    QPushButton* generateButton() const { return generate_; }
    QPushButton* cancelButton() const { return cancel_; }
    QProgressBar* progressBar() const { return bar_; }

protected:
    /// Mouse presses on the button that has just taken the other's place are
    /// dropped for a double-click's time: the second click of a double-click on
    /// Generate would otherwise land on Cancel, right under the pointer (and back).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Shown {
        bool isGenerating = false;
        bool canGenerate = false;
        std::string status;
        double value = 0;
        std::string note;
        bool operator==(const Shown&) const = default;
    };
    static Shown shown(const GenerationFeature::State& state);
    void render(const Shown& shown);

    GenerationViewStore store_;
    QPushButton* generate_;
    QWidget* progressPanel_;
    QProgressBar* bar_;
    QLabel* status_;
    QLabel* percent_;
    QLabel* note_;
    QPushButton* cancel_;
    std::optional<bool> showsProgress_;  ///< what the last render showed
    QElapsedTimer swapped_;
    kit::store::Observation observation_;
};

}  // namespace quorvane
