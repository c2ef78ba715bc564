#pragma once
// A text field that commits when editing finishes (leaving it, Return) still holds
// what the user typed while a keyboard shortcut acts: the shortcut moves no focus,
// so the field has not finished. Commands that act on what the form holds finish
// that edit first.

namespace quorvane::look {

/// Finishes the edit in the focused line field when it was changed and its text is
/// acceptable, as leaving the field would.
void finishPendingEdit();

}  // namespace quorvane::look
