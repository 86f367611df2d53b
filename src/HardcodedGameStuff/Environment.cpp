// Version texts, start-up environment, page message boxes and file replacement.

#include "HardcodedGameStuff/Environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "GrV/Http.h"
#include "GrV/Utf8.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/DataFiles.h"

namespace zv {

namespace {

[[noreturn]] void throwErrno(const Text& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// White space as the version check counts it: ASCII white space, the no-break
// space and the Unicode space separators.
bool isVersionSpace(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isVersionChar(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         c == U'.' || c == U'-';
}

constexpr const char* kBoxMarker = "<div style='overflow: auto'><center><table";
constexpr const char* kPageEnd = "</body></html>";

// The temporary files of writeFileViaTemp: "temp-file<N>.tmp".
constexpr std::string_view kTempPrefix = "temp-file";
constexpr std::string_view kTempSuffix = ".tmp";

// Where the box goes: the last marker with at least one character before it and
// at least one character and then the page end after it. This is where the
// leftmost-longest match of
//   ^(.+)(<marker>)(.+)(</body></html>)(.*)$
// starts its second group (the first group takes as much as it can).
std::optional<size_t> boxPosition(const Text& page) {
  const size_t markerLen = Text(kBoxMarker).size();
  size_t end = page.rfind(kPageEnd);
  if (end == Text::npos || end < markerLen + 2) return std::nullopt;
  size_t pos = page.rfind(kBoxMarker, end - markerLen - 1);
  if (pos == Text::npos || pos == 0) return std::nullopt;  // nothing can lie before it
  return pos;
}

// Writes contents and suffix to a fresh temporary file in tempDirectory and
// renames it over target; see writeFileViaTemp.
void replaceFileWhole(const Text& target, const Text& tempDirectory, const Text& contents,
                      const Text& suffix, struct stat* written = nullptr) {
  Text dir = tempDirectory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  thread_local std::mt19937_64 random{std::random_device{}()};
  Text tempPath;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tempPath = dir + Text(kTempPrefix) + std::to_string(random() % 1000000000ULL) + Text(kTempSuffix);
    fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throwErrno("creating " + tempPath);
  }
  auto fail = [&](const Text& what) {
    int saved = errno;
    if (fd >= 0) close(fd);
    unlink(tempPath.c_str());
    errno = saved;
    throwErrno(what);
  };
  // Both pieces go out in as few writes as the kernel allows, without joining them first.
  struct iovec pieces[2] = {{const_cast<char*>(contents.data()), contents.size()},
                            {const_cast<char*>(suffix.data()), suffix.size()}};
  int first = 0;
  while (first < 2) {
    ssize_t n = writev(fd, pieces + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing " + tempPath);
    }
    size_t left = static_cast<size_t>(n);
    while (first < 2 && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < 2) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  struct stat ours {};
  if (written && fstat(fd, &ours) != 0) fail("reading the status of " + tempPath);
  if (close(fd) != 0) {
    fd = -1;
    fail("closing " + tempPath);
  }
  fd = -1;
  if (rename(tempPath.c_str(), target.c_str()) != 0) fail("renaming " + tempPath + " to " + target);
  // The rename changed the file's ctime: the status worth keeping is the one
  // after it, provided the target still is the file written here.
  if (written) {
    struct stat now {};
    if (stat(target.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
      *written = now;
  }
}

// Program text in the locale's character set; printed values are plain ASCII,
// which every supported set writes unchanged, so they skip the conversion.
void replaceFileInLocale(const Text& target, const Text& tempDirectory, const Text& contents,
                         const Text& suffix) {
  if (utf8::isAscii(contents)) {
    replaceFileWhole(target, tempDirectory, contents, suffix);
  } else {
    replaceFileWhole(target, tempDirectory, toLocale(contents), suffix);
  }
}

}  // namespace

Text currentVersion() { return "v" + zorvaneVersion(); }

Text latestVersion(const Text& siteBase) {
  return checkVersionText(fetchUrl(uriFromString(joinUrl(siteBase, settings::kLatestVersionPath))));
}

Text checkVersionText(const Text& text) {
  // Only ASCII characters can pass, so the kept text is built from them alone.
  Text kept;
  bool valid = true;
  for (char32_t c : toCodePoints(text)) {
    if (isVersionSpace(c)) continue;
    if (!isVersionChar(c) || kept.size() >= 100) {
      valid = false;
      break;
    }
    kept += static_cast<char>(c);
  }
  if (!valid || kept.size() < 2 || kept[0] != 'v') return "?";
  return kept;
}

const Text& platformName() {
  static const Text name = "macosx";
  return name;
}

void enterStartupEnv(const Text& executableDir) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) throwErrno("ignoring SIGPIPE");
  Text resources = executableDir + "/../Resources";
  if (chdir(resources.c_str()) != 0) throwErrno("changing to " + resources);
}

Text executableDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) throwErrno("reading /proc/self/exe");
  Text path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == Text::npos) return ".";
  return slash == 0 ? Text("/") : path.substr(0, slash);
}

Text addPageMessage(const Text& colour, const Text& message, const Text& page) {
  std::optional<size_t> pos = boxPosition(page);
  Text out;
  if (pos) {
    out.reserve(page.size() + colour.size() + message.size() + 120);
    out.append(page, 0, *pos);
    out += "<center><table width=95%><tr><td><pre style=\"color: ";
    out += colour;
    out += "\">";
    out += message;
    out += "</pre></td></tr></table></center><br>";
    out.append(page, *pos, Text::npos);
  } else {
    out.reserve(page.size() + colour.size() + message.size() + 40);
    out += "<pre style=\"color: ";
    out += colour;
    out += "\">";
    out += message;
    out += "</pre>";
    out += page;
  }
  return out;
}

Text addErrorMessage(const Text& message, const Text& page) {
  return addPageMessage("red", htmlEscape(message), page);
}

void writeFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents) {
  replaceFileInLocale(target, tempDirectory, contents, "\n");
}

bool writeAsciiFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents,
                           struct stat& written) {
  written = {};
  replaceFileWhole(target, tempDirectory, contents, "\n", &written);
  return written.st_ino != 0;
}

void writeWholeFileViaTemp(const Text& target, const Text& tempDirectory, const Text& contents) {
  replaceFileInLocale(target, tempDirectory, contents, Text());
}

int removeLeftoverTempFiles(const Text& directory) {
  Text dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  DIR* listing = opendir(dir.c_str());
  if (!listing) {
    if (errno != ENOENT)
      printLine("could not look for left-over temporary files in " + dir + ": " +
                std::generic_category().message(errno));
    return 0;
  }
  std::vector<Text> leftovers;
  while (const dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix) &&
        name.size() >= kTempPrefix.size() + kTempSuffix.size())
      leftovers.emplace_back(name);
  }
  closedir(listing);
  int removed = 0;
  for (const Text& name : leftovers) {
    const Text path = dir + name;
    struct stat info {};
    // Only files: a directory of that name is not ours to remove.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      printLine("could not remove the left-over temporary file " + path + ": " +
                std::generic_category().message(errno));
    }
  }
  return removed;
}

}  // namespace zv
