/*
 * Wraps a plain text editor in a widget that paints its own rounded box and lays a placeholder
 * label over the editor. User edits run from the editor's textChanged through renderPlaceholder
 * and out as textEdited. setText runs the other way with the editor's signals blocked, so it
 * refreshes the placeholder itself. Focus is tracked by an event filter on the editor, and the
 * resulting flag decides both the placeholder and the border.
 */
#include "app/ui/components/generation_view/prompt_text_view.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;

namespace {

constexpr qreal cornerRadius = 5;
// Keeps the editor clear of the border, which paintEvent draws up to 2 wide at this widget's edge.
constexpr int editorInset = 4;

}  // namespace

PromptTextView::PromptTextView(const QString& placeholder, QWidget* parent)
    : QWidget(parent),
      editor_(new QPlainTextEdit(this)),
      placeholder_(look::styledLabel(placeholder, look::TextStyle::body, SemanticColor::placeholderText, this)) {
    editor_->setObjectName(QStringLiteral("promptEditor"));
    editor_->setAccessibleName(QStringLiteral("Prompt"));
    editor_->setFont(look::font(look::TextStyle::body));
    editor_->setFrameShape(QFrame::NoFrame);
    // The rounded background and border below are the editor's; its own stay clear.
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; padding: 0; }"));
    editor_->viewport()->setAutoFillBackground(false);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setTabChangesFocus(true);
    editor_->installEventFilter(this);

    // A click on the placeholder reaches the editor underneath.
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->setWordWrap(true);
    placeholder_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The label is in no layout, so it is placed by hand; the 8 on the left is half of the 16 that
    // renderPlaceholder takes off the width.
    placeholder_->move(8, 12);
    placeholder_->setObjectName(QStringLiteral("promptPlaceholder"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(editorInset, editorInset, editorInset, editorInset);
    layout->addWidget(editor_);

    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        renderPlaceholder();
        emit textEdited(editor_->toPlainText());
    });
    renderPlaceholder();
}

QString PromptTextView::text() const { return editor_->toPlainText(); }

void PromptTextView::setText(const QString& text) {
    if (text == editor_->toPlainText()) return;
    // Without this, textChanged would send the owner's own value back to it as an edit.
    const QSignalBlocker blocker(editor_);
    QTextDocument* document = editor_->document();
    // Typing and then deleting everything leaves an empty document with undo steps. That case
    // takes the other branch, because setPlainText would wipe the history.
    if (document->isEmpty() && !document->isUndoAvailable()) {
        editor_->setPlainText(text);  // the first text: nothing to take back
    } else {
        // A prompt replaced from outside (cleared, an example, a gallery image's)
        // is one step that Ctrl+Z takes back, as a typed change is.
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.select(QTextCursor::Document);
        // Replaces the selection; the edit block joins the removal and the insertion.
        cursor.insertText(text);
        cursor.endEditBlock();
    }
    editor_->moveCursor(QTextCursor::End);
    renderPlaceholder();
}

bool PromptTextView::isPlaceholderShown() const { return !placeholder_->isHidden(); }

void PromptTextView::renderPlaceholder() {
    placeholder_->setVisible(editor_->document()->isEmpty() && !focused_);
    // Set before adjustSize, so that the height follows from the wrapped lines. A width of 300
    // gives 284, and a view narrower than 16 gives 0 instead of a negative width.
    placeholder_->setFixedWidth(std::max(0, width() - 16));
    placeholder_->adjustSize();
    placeholder_->raise();
}

bool PromptTextView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        focused_ = event->type() == QEvent::FocusIn;
        renderPlaceholder();
        update();
    } else if (watched == editor_ && event->type() == QEvent::Resize) {
        renderPlaceholder();
    }
    // The events are only observed: the base filter returns false, so the editor still handles
    // them.
    return QWidget::eventFilter(watched, event);
}

void PromptTextView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    look::paintRoundedBox(painter, rect(), look::color(SemanticColor::textBackground), cornerRadius,
                          focused_ ? look::color(SemanticColor::accent) : look::color(SemanticColor::separator),
                          focused_ ? 2 : 1);
}

}  // namespace quorvane
