#pragma once
// The application's look as a whole: a light palette with a blue accent (a dark
// one when the desktop's palette is dark), the Fusion style and one style sheet
// for buttons, inputs and scroll bars. Applied once at start-up (and by the
// widget tests, so their screenshots show the real look).

class QAbstractButton;
class QApplication;

namespace quorvane::look {

void applyTheme(QApplication& app);

/// How a button is drawn.
enum class ButtonStyle {
    bordered,   ///< a neutral outlined button (also every button not given a style)
    prominent,  ///< filled with the accent colour: the one main action of a screen
    borderless, ///< text in the accent colour, no frame
    plain,      ///< no frame, no padding: a clickable label or icon
    destructive,  ///< a bordered button whose text is red: an action that deletes
};

void setButtonStyle(QAbstractButton& button, ButtonStyle style);

/// Gives a button the small control size: smaller text and less padding (a
/// secondary action beside a summary, say).
void setSmallControlSize(QAbstractButton& button);

}  // namespace quorvane::look
