// The size of the terminal that the table is shown on: its width chooses
// the columns, its height how often the headers come again.
#pragma once

namespace kvtmon {

struct Terminal {
  bool bTerminal = false;  // standard output is one
  unsigned uColumns = 0;   // its width, when it is one
  unsigned uLines = 0;     // its height, when it is one
};

// The terminal at fd, asked with TIOCGWINSZ; what it cannot tell comes from
// COLUMNS and LINES, as curses takes them, else 80 by 24.
Terminal AskTerminal(int fd);

}  // namespace kvtmon
