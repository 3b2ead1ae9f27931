// TerminalWidth: the column count of the terminal standard output is on, read once and again after each resize.
#ifndef APP_TERMINALWIDTH_H
#define APP_TERMINALWIDTH_H

// Holds SIGWINCH back from the calling thread and every thread it starts from then on, so that
// a resize only stays pending for terminal_columns to find. No handler runs for it, so no wait
// of the program is cut short by it: a poll() that a signal interrupts ends as a failure in some
// libraries (hidapi's reads of the i.MX boot ROM among them). Called before any thread starts.
void hold_terminal_resizes();

// The width of the terminal on standard output in columns; 0 when standard output is not a
// terminal or the terminal does not tell its size. The first call reads it (TIOCGWINSZ); a later
// call reads it again when a SIGWINCH has come since, which hold_terminal_resizes keeps pending.
// Every drawing that has to fit the terminal asks here.
int terminal_columns();

#endif
