#pragma once
// The height a text view's whole text needs at a width, for the message
// entry that grows with its text.

class QTextEdit;

// Lays the view's plain text out at `width` with the view's font and its
// document's default text option (wrapping, alignment); returns that
// height, or `minimum` when the height is not greater.
double textBoundingSize(const QTextEdit &view, double width, double minimum);
