// Small services around the program's start and its pages: the version texts,
// the platform name of the user agent, the start-up environment (SIGPIPE
// ignored, the bundle's Resources directory as working directory), coloured
// message boxes put into pages, and replacing a file through a temporary file.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "GrV/UtilTypes.h"
#include "Settings.h"

namespace zv {

// "v" followed by the build's version text. No side effects; any thread.
Text currentVersion();

// Downloads "<siteBase>/zorvane/latest-version" (a one-shot GET with the
// program's own user agent, body taken whatever the status) and gives
// checkVersionText of the body. Fetches anew on every call. Blocks the calling
// thread on the network; a failed download (no connection, unreadable answer)
// is thrown to the caller, never turned into "?".
Text latestVersion(const Text& siteBase = settings::kMakerSiteUrl);

// Removes every white-space character (ASCII white space, no-break space and
// every Unicode space separator) wherever it stands; gives the result when it
// has at most 100 characters and is "v" followed by one or more of
// [0-9A-Za-z.-], else "?". No side effects.
Text checkVersionText(const Text& text);

// The platform name that goes, in parentheses, into the upstream user agent.
const Text& platformName();

// Sets up the start-up environment: ignores SIGPIPE (so a write to a gone
// peer fails in the writing thread instead of ending the process), then
// makes "<executableDir>/../Resources" the working directory. Throws
// std::system_error when either fails.
void enterStartupEnv(const Text& executableDir);

// The directory that holds the running executable (from /proc/self/exe).
// Throws std::system_error when it cannot be found.
Text executableDirectory();

// Runs `body` inside the start-up environment and gives what it returns. A
// failure to set the environment up is reported on the error output and ends
// the program (exit status 1) before the body runs; failures of the body
// itself reach the caller.
template <class Body>
auto withStartupEnv(Body&& body) -> decltype(body()) {
  try {
    enterStartupEnv(executableDirectory());
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    std::exit(1);
  }
  return std::forward<Body>(body)();
}

// Puts a box with `message` in `colour` into `page`: before the last marker
// "<div style='overflow: auto'><center><table" that has text before it and at
// least one character and then "</body></html>" after it, followed by "<br>";
// otherwise a plain coloured <pre> in front of the whole page. Colour and
// message go in unescaped (they may hold HTML). No side effects; any thread.
Text addPageMessage(const Text& colour, const Text& message, const Text& page);

// addPageMessage with the colour "red" and the message HTML-escaped: how the
// request pipeline reports errors inside pages. The message is plain text (a
// hook's error and traceback, which may quote the page), shown as it reads.
Text addErrorMessage(const Text& message, const Text& page);

// Writes `contents` (program text, written in the locale's character set) and
// one line feed to a new file "temp-file<N>.tmp" created
// exclusively (mode 0600 less the umask) in `tempDirectory`, then renames it
// over `target`. With `tempDirectory` being the target's own directory a reader
// sees either the old or the new whole file. Takes no lock: of two writers of
// one target the last rename wins. Failures throw std::system_error; the
// target is untouched unless the rename happened, and the temporary file is
// removed on failure. Blocks on the disk.
void writeFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents);
// writeFileViaTemp for contents that are plain ASCII (printed values), also
// giving the status of the file it put in place (`written`, taken right after
// the rename). Gives false, with `written` unset, when the target was no
// longer the new file by then (another writer replaced it at once).
bool writeAsciiFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents,
                           struct stat& written);

// Removes the regular files "temp-file*.tmp" that writeFileViaTemp leaves in
// `directory` when the program was stopped between creating and renaming one.
// Only for start-up, once no other writer can be running (the port is ours).
// Never throws: a missing directory is no error, and a directory that cannot
// be listed or a file that cannot be removed is reported on standard output
// (the other files are still removed). Gives the number removed.
int removeLeftoverTempFiles(const Text& directory);

// writeFileViaTemp without the added line feed: the file holds exactly
// `contents` (the cache and stamp files, which end without one).
void writeWholeFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents);

}  // namespace zv
