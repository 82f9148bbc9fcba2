#pragma once

#include <filesystem>
#include <string>

namespace vestral {

// Console lines and the echoes of log lines are written by one thread of
// their own, and log lines into their file by another, each in the order they
// were queued, so that no event loop and not the window's thread ever waits
// on standard output, standard error or the disk, and a disk that hangs holds
// up no console line. Each call only queues and returns.
//
// What a reader that never reads, or a disk that never answers, can cost is
// bounded: console lines waiting for standard output past a backlog are
// dropped, and so are echoes waiting for standard error; log lines waiting for
// the file past a (much larger) backlog, counted in the memory they take, are
// dropped too. No loss is silent: the next line that finds room again is
// preceded by one line that says how many were lost, and so is the next line
// that gets into the file after writes that failed (a full disk); a line cut
// short there is ended before the next.

// Queues `line` and a line feed for standard output.
void write_console_line(std::string_view line);

// Queues `line` (a whole log line with its line feed) for the end of
// `folder`/logs.txt, the folder made first with its parents, and for standard
// error, whether or not the file takes it.
void write_log_line(std::filesystem::path folder, std::string line);

// Returns once every log line queued before the call is in its file (or has
// failed to get there), and the console lines and echoes queued before it are
// written, each within a short grace: a file that has not taken its lines by
// then is left behind, and one last line on standard error counts them.
// Callers that end the process, and tests that read what was written, call it
// first; it is also run at exit().
void flush_output();

}  // namespace vestral
