// TerminalWidth: the column count of the terminal standard output is on, read once and again after each resize.
#ifndef APP_TERMINALWIDTH_H
#define APP_TERMINALWIDTH_H

// The width of the terminal on standard output in columns; 0 when standard output is not a
// terminal or the terminal does not tell its size. The first call reads it (TIOCGWINSZ) and
// installs a SIGWINCH handler, which only notes that the size changed; the next call after a
// SIGWINCH reads it again. Every drawing that has to fit the terminal asks here.
int terminal_columns();

#endif
