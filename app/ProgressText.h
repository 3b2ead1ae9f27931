// ProgressText: the texts of the progress bar and the spinner, fitted to the columns a drawing may take.
#ifndef APP_PROGRESSTEXT_H
#define APP_PROGRESSTEXT_H

#include <climits>
#include <string>

// From this width on, the bar and the spinner are drawn at their full size, and a line they took
// is cleared with this many blanks.
inline constexpr int FULL_DRAWING_COLUMNS = 88;

// How many columns a drawing may take on the terminal of standard output: one less than its
// width, so that the cursor never reaches the last column, where terminals wrap or hold a wrap
// pending; INT_MAX (no limit) on a terminal of FULL_DRAWING_COLUMNS or more, or one that does not
// tell its width.
int drawing_limit();

// The bar at the fraction (0.0 to 1.0; anything else, NaN included, drawn as the nearer end),
// with the label before it unless null: "[====>     ] ( 50% ) ". Its full width is 69 columns,
// less the label's room; the bar shrinks by what the whole line would take beyond `limit`.
std::string progress_bar_text(double fraction, const char* label, int limit);

// The spinner's frame `frame` (0 to 7 of ".", "..", ... , ".."), with the label unless null,
// and the blanks that wipe out a longer frame drawn before.
std::string spinner_text(unsigned frame, const char* label);

#endif
