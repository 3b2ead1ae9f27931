// PrintableText: text from a server or a file made safe to show on a terminal.
#ifndef APP_PRINTABLETEXT_H
#define APP_PRINTABLETEXT_H

#include <string>
#include <string_view>

// The text with every control byte (below 0x20, but tab, and 0x7F) written as \xHH, so that what
// a server sends cannot move the cursor, clear the screen or send the terminal commands.
std::string _printable(std::string_view text);

#endif
