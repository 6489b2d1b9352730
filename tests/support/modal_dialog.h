#pragma once
// A modal dialog in a test: its own event loop runs while the test acts inside it.
#include <functional>

class QDialog;

// Calls `open`, which may show the modal dialog, and runs `inside` once the dialog is up.
// Whatever `inside` does or fails, the dialog is closed afterwards, so a failing check
// cannot leave the test waiting in the modal loop. Returns whether the dialog was shown.
bool whileDialogOpen(QDialog *dialog, const std::function<void()> &open, const std::function<void()> &inside);
