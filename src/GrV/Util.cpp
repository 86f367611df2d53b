// Version texts, URIs and form encoding, numbers, MD5, session ids, the
// environment and the directories by kind.
#include "GrV/Util.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "GrV/Printed.h"
#include "GrV/Utf8.h"
#include "Settings.h"

namespace zv {

Text zorvaneVersion() { return settings::kVersion; }

Text zorvaneUserAgent() { return "zorvane/" + zorvaneVersion(); }

// ------------------------------------------------------------- URIs --

Uri uriFromString(const Text& text) {
  auto uri = Uri::tryParse(text);
  if (!uri) throw std::runtime_error("uriFromString: not a URI reference: " + showValue(text));
  return *uri;
}

std::optional<FormPairs> uriQueryParams(const Uri& uri) {
  const Text query = uri.query();
  if (query.empty()) return std::nullopt;
  return formDecode(std::string_view(query).substr(1));
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Text formDecodePart(std::string_view text) {
  // "+" and "%" are ASCII and never part of a multi-byte sequence, so the
  // bytes can be scanned directly.
  Text out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      utf8::append(out, static_cast<char32_t>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormPairs formDecode(std::string_view text) {
  FormPairs pairs;
  if (text.empty()) return pairs;
  size_t start = 0;
  for (;;) {
    const size_t amp = text.find('&', start);
    const std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(formDecodePart(piece), Text());
    else
      pairs.emplace_back(formDecodePart(piece.substr(0, eq)), formDecodePart(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

namespace {

// Characters that stand unescaped in a form item: unreserved ones and the
// reserved ones other than the form's own "&", "=", "+" and the "#" that
// would end the query and start a fragment.
bool keptInForm(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '[': case ']': case '@':
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':
      return true;
    default:
      return false;
  }
}

void putEscapedByte(PrintSink& out, unsigned value) {
  static const char kHex[] = "0123456789ABCDEF";
  const char escape[3] = {'%', kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
  out.putPlain(std::string_view(escape, 3));
}

void putFormEncoded(PrintSink& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = utf8::decode(text, i);
    if (c == ' ') {
      out.putPlain("+");
    } else if (keptInForm(c)) {
      out.putPlain(text.substr(start, 1));
    } else if (c < 256) {
      putEscapedByte(out, static_cast<unsigned>(c));
    } else {
      // A well-formed sequence: its UTF-8 bytes, each escaped.
      for (size_t b = start; b < i; ++b) putEscapedByte(out, static_cast<unsigned char>(text[b]));
    }
  }
}

}  // namespace

Text formEncodePart(std::string_view text) {
  return countedText([text](PrintSink& out) { putFormEncoded(out, text); });
}

Text formEncode(const FormPairs& pairs) {
  // Allocated once at its size: a form of many MB is never grown by copying.
  return countedText([&pairs](PrintSink& out) {
    bool first = true;
    for (const auto& [name, value] : pairs) {
      if (!first) out.putPlain("&");
      first = false;
      putFormEncoded(out, name);
      out.putPlain("=");
      putFormEncoded(out, value);
    }
  });
}

// ---------------------------------------------------------- numbers --

long long parseCommaNumber(const Text& text) {
  Text digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c != ',') digits += c;
  auto value = readMaybe<long long>(digits);
  if (!value) throw std::runtime_error("parseCommaNumber: not a number: " + showValue(text));
  return *value;
}

// ---------------------------------------------------------------- MD5 --

Text md5Hex(const Text& text) {
  const std::string bytes = toWireBytes(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("md5Hex: digest failed");
  static const char kHex[] = "0123456789abcdef";
  Text hex;
  hex.reserve(2 * length);
  for (unsigned int k = 0; k < length; ++k) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0xF];
  }
  return hex;
}

// ------------------------------------------------------- sessions --

namespace {

// The value of the one cookie named exactly PHPSESSID (cookies do not keep
// sites or ports apart, so another local site's "xPHPSESSID" may be in the
// same header), up to the first character outside [0-9a-z]; absent when there
// is none, when its value starts with no such character, or when two cookies
// carry the name.
std::optional<Text> phpSessionValue(std::string_view header) {
  std::optional<Text> found;
  int named = 0;
  while (!header.empty()) {
    const size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    header.remove_prefix(end == header.size() ? end : end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    constexpr std::string_view kName = "PHPSESSID=";
    if (!pair.starts_with(kName)) continue;
    ++named;
    pair.remove_prefix(kName.size());
    size_t length = 0;
    while (length < pair.size() && ((pair[length] >= '0' && pair[length] <= '9') ||
                                    (pair[length] >= 'a' && pair[length] <= 'z')))
      ++length;
    if (length > 0) found = Text(pair.substr(0, length));
  }
  if (named != 1) return std::nullopt;
  return found;
}

}  // namespace

std::optional<Text> sessionIdFromCookie(const std::optional<Text>& cookie) {
  if (!cookie) return std::nullopt;
  std::optional<Text> value = phpSessionValue(*cookie);
  if (!value) return std::nullopt;
  return md5Hex(*value);
}

std::pair<std::optional<Text>, std::optional<GameState>> sessionIdAndState(const RefType& ref) {
  std::optional<GameState> state;
  if (ref.stateVar) state = ref.stateVar->get();
  return {sessionIdFromCookie(ref.connectionData.cookie), std::move(state)};
}

bool canReadState(const RefType& ref) {
  return ref.stateVar && ref.stateVar->modify([](const std::optional<GameState>& s) {
    return s.has_value();
  });
}

// ----------------------------------------------- environment, files --

std::optional<Text> lookupEnvVar(const Text& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return Text(value);
}

// Creates the directory and every missing parent, each readable by the owner
// only (logs, databases and state live there); directories that exist are
// left as they are. A failure is raised as std::filesystem::filesystem_error.
static void createPrivateDirectories(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::filesystem::filesystem_error("creating directory", prefix,
                                              std::error_code(errno, std::generic_category()));
    }
    if (end == std::string::npos) break;
  }
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::filesystem::filesystem_error("creating directory", path,
                                            std::error_code(ENOTDIR, std::generic_category()));
  }
}

Text baseDirectory() {
  Text base;
  // An empty value counts as unset: it would put the files under "/".
  if (auto dir = lookupEnvVar("ZORVANE_DIRECTORY"); dir && !dir->empty()) {
    base = *dir;
  } else {
    auto home = lookupEnvVar("HOME");
    if (!home) throw std::runtime_error("HOME: getEnv: does not exist (no environment variable)");
    base = *home + "/.zorvane";
  }
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

int lockBaseDirectory() {
  const Text base = baseDirectory();
  createPrivateDirectories(encodeFileName(base));
  const std::string path = encodeFileName(base + "zorvane.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw UserError("another Zorvane is running with the base directory " + base +
                      " (it holds " + base + "zorvane.lock); stop it first, or give this one "
                      "another ZORVANE_DIRECTORY");
    throw std::system_error(error, std::generic_category(), "locking " + path);
  }
  return fd;
}

namespace {

const char* subdirectoryOf(const Text& kind) {
  if (kind == "detailed log") return "logs/detailed/";
  if (kind == "sqlite3 log") return "logs/raw/";
  if (kind == "state") return "state/";
  throw std::runtime_error("getDirectory: unknown directory kind " + showValue(kind));
}

}  // namespace

Text getDirectory(const Text& kind) {
  Text path = baseDirectory() + subdirectoryOf(kind);
  // Checked on every call (a stat when it is there): a directory the player
  // removed is made again before the next file in it is written or listed.
  createPrivateDirectories(encodeFileName(path));
  return path;
}

Text getFilePath(const Text& kind, const Text& fileName) {
  Text path = getDirectory(kind) + fileName;
  if (fileName.find('\0') != Text::npos) encodeFileName(path);  // refuses a name that would be cut short
  return path;
}

Text lookupFilePath(const Text& kind, const Text& fileName) {
  Text path = baseDirectory() + subdirectoryOf(kind) + fileName;
  if (path.find('\0') != Text::npos) encodeFileName(path);  // refuses a name that would be cut short
  return path;
}

}  // namespace zv
