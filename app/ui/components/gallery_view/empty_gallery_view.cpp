/*
 * Builds a centred column of symbol, title and hint once; afterwards a change of search text
 * alters just the title's wording and whether the hint shows.
 */
#include "app/ui/components/gallery_view/empty_gallery_view.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/look/icons.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

EmptyGalleryView::EmptyGalleryView(QWidget* parent)
    : QWidget(parent),
      title_(new QLabel(this)),
      hint_(new QLabel(this)) {
    auto* symbol = new QLabel(this);
    look::setSymbol(*symbol, QStringLiteral("photo.on.rectangle.angled"), 64,
                    look::color(look::SemanticColor::secondary, 0.5));
    look::setTextStyle(*title_, look::TextStyle::title3);
    title_->setAlignment(Qt::AlignCenter);
    // The title can quote the search text, so markup typed there must appear as plain characters.
    title_->setTextFormat(Qt::PlainText);
    hint_->setText(tr("Generate some images to see them here"));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setStyleSheet(QStringLiteral("color: %1;").arg(look::css(look::SemanticColor::secondary)));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    // This stretch and the equal one at the end share the spare height, which keeps the column in
    // the middle.
    layout->addStretch(1);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    layout->addWidget(title_);
    layout->addWidget(hint_);
    layout->addStretch(1);
    // Gives the title its first wording; until this call it has none.
    setSearchText({});
}

void EmptyGalleryView::setSearchText(const std::string& searchText) {
    if (searchText.empty()) {
        title_->setText(tr("No images in gallery"));
        hint_->show();
    } else {
        title_->setText(tr("No images matching '%1'").arg(QString::fromStdString(searchText)));
        hint_->hide();
    }
}

}  // namespace quorvane
