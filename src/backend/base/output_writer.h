#pragma once

#include <filesystem>
#include <string>

namespace vestral {

// Console and log lines are written by one thread of their own, in the order
// they were queued, so that no event loop and not the window's thread ever
// waits on standard output, standard error or the disk. Each call only queues
// and returns.
//
// What a reader that never reads can cost is bounded: console lines waiting
// for standard output past a backlog are dropped, and so are echoes waiting
// for standard error; log lines waiting for the file past a (much larger)
// backlog are dropped too. No drop is silent: the next line that finds room
// again is preceded by one line that says how many were lost.

// Queues `line` and a line feed for standard output.
void write_console_line(std::string_view line);

// Queues `line` (a whole log line with its line feed) for the end of
// `folder`/logs.txt, the folder made first with its parents; once it is in the
// file, or the file could not be opened, the line goes to standard error. When
// the folder cannot be made, the line is dropped.
void write_log_line(std::filesystem::path folder, std::string line);

// Returns once every log line queued before the call is in its file (or has
// failed to get there), and the console lines and echoes queued before it are
// written, or standard output or error has not taken them within a short
// grace. Callers that end the process, and tests that read what was written,
// call it first; it is also run at exit().
void flush_output();

}  // namespace vestral
