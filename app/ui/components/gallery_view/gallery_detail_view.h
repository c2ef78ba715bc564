#pragma once
// The panel beside the browsing column while an image is selected: the image large,
// its prompt (selectable), size and date, and "Use Prompt", "Export Image" and
// "Delete". It holds no store: the screen gives it what to show and callbacks that
// send the gallery's actions.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QWidget>

#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"
#include "core/models/gallery_item.h"
#include "core/models/generated_image.h"

class QLabel;
class QPushButton;

namespace quorvane {

class AsyncThumbnailImage;
class ThumbnailCache;

class GalleryDetailView : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void()> onExport;
        std::function<void()> onDelete;
        std::function<void()> onUsePrompt;
        std::function<void()> onClose;
    };

    GalleryDetailView(std::shared_ptr<ThumbnailCache> cache, Callbacks callbacks, QWidget* parent = nullptr);

    /// Shows `item`; `fullImage` is its full record once loaded.
    void setContent(const GalleryItem& item, const std::optional<GeneratedImage>& fullImage, bool isLoadingDetail,
                    const GalleryLayoutDimensions& dimensions);

    /// What the image area shows now.
    enum class ImageShown { fullImage, loadingSymbol, thumbnail };
    ImageShown imageShown() const;

    QPushButton& exportButton() const { return *exportButton_; }
    QPushButton& deleteButton() const { return *deleteButton_; }
    QPushButton& usePromptButton() const { return *usePromptButton_; }
    QPushButton& closeButton() const { return *closeButton_; }
    QLabel& promptLabel() const { return *promptLabel_; }
    QLabel& sizeLabel() const { return *sizeLabel_; }
    QWidget& imageArea() const;

private:
    class ImageArea;

    Callbacks callbacks_;
    ImageArea* imageArea_;
    QLabel* promptLabel_;
    QLabel* sizeLabel_;
    QLabel* dateLabel_;
    QPushButton* usePromptButton_;
    QPushButton* exportButton_;
    QPushButton* deleteButton_;
    QPushButton* closeButton_;
};

}  // namespace quorvane
