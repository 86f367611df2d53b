// Small functions every subsystem shares: version texts, URIs and form
// encoding, text conversion at the sockets and for files, console lines, MD5,
// regular-expression matching, session ids, environment, directories by kind
// and the SQLite query function. They keep no state; any thread may call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GrV/Printed.h"
#include "GrV/Uri.h"
#include "GrV/UtilTypes.h"

struct sqlite3;

namespace zv {

// ------------------------------------------------------------ version --

// The build's version text, e.g. "1.0-release".
Text zorvaneVersion();
// "zorvane/" followed by the version text.
Text zorvaneUserAgent();

// -------------------------------------------------------- URIs, forms --

// The URI reference in the text (absolute or relative); throws
// std::runtime_error when the text is no URI reference.
Uri uriFromString(const Text& text);

// The query of the URI form-decoded (see formDecode); absent when the URI has
// no query part at all. A bare "?" gives the empty list.
std::optional<FormPairs> uriQueryParams(const Uri& uri);

// application/x-www-form-urlencoded decoding: split at every "&" (the empty
// text gives no pairs; empty pieces are kept), each piece at its first "=" (no
// "=" gives an empty value); "+" becomes a space, then "%" and two hex digits
// become the character of that code (other "%" stay).
FormPairs formDecode(std::string_view text);
// Decodes one name or value as formDecode does.
Text formDecodePart(std::string_view text);

// Form encoding: name=value items joined by "&"; a space becomes "+"; "&",
// "=", "+", "%", "#" and every character that may not stand in a query are
// percent-encoded with upper-case hex (a character below 256 as one escape of
// its code, so wire bytes pass through unchanged; a character above 255 as its
// UTF-8 bytes); letters, digits and the other URI characters stay, "[" and "]"
// included.
Text formEncode(const FormPairs& pairs);
// Encodes one name or value as formEncode does.
Text formEncodePart(std::string_view text);

// --------------------------------------------------- text conversion --

// Socket bytes to program text: each byte becomes the character of its code.
Text fromWireBytes(std::string_view bytes);
// Program text to socket bytes: each character written as its low 8 bits.
std::string toWireBytes(std::string_view text);

// Program text to the process locale's character set (LC_CTYPE, as set by
// setlocale). A character the set cannot represent is left out, silently.
std::string toLocale(std::string_view text);
// Locale-encoded bytes to program text. A byte that does not start a valid
// sequence of the set is skipped, silently.
Text fromLocale(std::string_view bytes);
// Whether fromLocale and toLocale give this text back unchanged, so that it
// can be used where it is, without a converted copy.
bool readsAsItself(std::string_view bytes);
// The same conversions for a named character set (an iconv name).
std::string toCharset(std::string_view text, const char* codeset);
Text fromCharset(std::string_view bytes, const char* codeset);
// Sets LC_CTYPE from the environment (setlocale(LC_CTYPE, "")); called once at
// start before any other work.
void initLocaleFromEnvironment();

// The number of characters (code points) of the text.
size_t codePointLength(std::string_view text);
// The code points of the text (a byte that starts no valid UTF-8 sequence
// counts as the character of its own code).
std::u32string toCodePoints(std::string_view text);
// Appends the UTF-8 form of one code point.
void appendCodePoint(Text& out, char32_t codePoint);

// Writes the line and a line feed to standard output in the locale's
// character set, whole (lines of different threads never mix), flushed.
// Control characters in it, line feeds included, are shown escaped (\n, \r,
// \t, \xNN, \u0085 ...): game texts must not forge console lines or send
// the terminal escape sequences.
void printLine(const Text& line);
// A message of the program's own that spans several lines (a hook failure with
// its traceback): each of its lines as printLine prints it.
void printLines(const Text& text);
// The text with &, <, > and " written as character references, for text shown
// in a page (error messages, log lines, file names), never read as markup.
Text htmlEscape(const Text& text);

// ---------------------------------------------------------- numbers --

// The whole number in the text after every "," is removed ("1,234" gives
// 1234); throws std::runtime_error when that is not exactly one number.
long long parseCommaNumber(const Text& text);

// ---------------------------------------------------- hash, patterns --

// MD5 of the text, each character taken as one byte (its code modulo 256), as
// 32 lower-case hex digits.
Text md5Hex(const Text& text);

// For every match of the POSIX extended pattern in the text, left to right
// (leftmost-longest; the search goes on at the end of each match), the texts
// of its capture groups in order; a group that took no part gives "". A
// backslash before a character that is not special in the pattern language is
// dropped, and a "{" that begins no valid interval stands for itself.
// Throws std::runtime_error on a pattern that does not compile.
std::vector<std::vector<Text>> matchGroups(const Text& pattern, const Text& text);

// The one group of the one match; any other shape (no match, several matches,
// no or several groups) throws UserError("getMatchStr error: " + pattern).
Text getMatchStr(const Text& pattern, const Text& text);

// A pattern compiled once, for a caller that matches it against many texts
// (compiling costs more than most matches). Only read while matching, so
// threads may share one. Throws std::runtime_error when it does not compile.
class Pattern {
 public:
  explicit Pattern(const Text& pattern);
  ~Pattern();
  const Text& text() const { return text_; }

 private:
  struct Compiled;
  friend std::vector<std::vector<Text>> matchGroups(const Pattern& pattern, const Text& text);
  Text text_;
  std::unique_ptr<Compiled> compiled_;
};

std::vector<std::vector<Text>> matchGroups(const Pattern& pattern, const Text& text);
Text getMatchStr(const Pattern& pattern, const Text& text);

// --------------------------------------------------- sessions, state --

// md5Hex of the value of the one cookie named exactly "PHPSESSID" (its
// leading [0-9a-z] characters); absent without a cookie header, without such a
// cookie, or with two of them.
std::optional<Text> sessionIdFromCookie(const std::optional<Text>& cookie);

// (session id of the context's cookie, the state cell's content, read once).
std::pair<std::optional<Text>, std::optional<GameState>> sessionIdAndState(const RefType& ref);

// True when the context's state cell holds a state.
bool canReadState(const RefType& ref);

// ------------------------------------------- environment, directories --

// The variable's value; absent when unset ("" when set but empty).
std::optional<Text> lookupEnvVar(const Text& name);

// A path that cannot be handed to the system as it stands.
class FileNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one rule for file names built from texts (the base directory, character
// names, log names): the name's bytes are the UTF-8 form of the text, whatever
// the locale. So a name means the same file under every locale, and the names
// written under a UTF-8 locale stay as they are. Bytes that came from the
// environment (a base directory in another character set) pass through
// unchanged. Throws FileNameError when the text holds a NUL character, which
// would cut the name short.
std::string encodeFileName(const Text& path);
// A name read from the system (a directory listing) as program text: the
// inverse of encodeFileName.
Text decodeFileName(std::string_view bytes);

// The directory of the kind ("detailed log", "sqlite3 log", "state") under the
// base directory (ZORVANE_DIRECTORY unless it is unset or empty, else
// $HOME/.zorvane), ending in "/", created with its parents when missing. The
// check runs on every call, so a directory removed meanwhile is made again
// before the next file in it is written or listed.
// Throws std::runtime_error on an unknown kind or when neither variable gives
// a base, FileNameError when the path cannot be encoded; creation failures
// propagate.
Text getDirectory(const Text& kind);
// getDirectory(kind) followed by the file name; throws FileNameError when the
// path cannot be encoded. Hand the result (or encodeFileName of it) to the
// system, never a locale conversion of it.
Text getFilePath(const Text& kind, const Text& fileName);
// The same path without the directory's check, for reading or looking at a
// file: in a missing directory the file is simply missing.
Text lookupFilePath(const Text& kind, const Text& fileName);
// The base directory of state and logs (ZORVANE_DIRECTORY unless it is unset
// or empty, else $HOME/.zorvane), ending in "/"; not created here.
Text baseDirectory();
// Takes the base directory for this program: creates it when missing and
// holds an exclusive lock on its file "zorvane.lock" until the returned
// descriptor is closed (or the program ends). Throws UserError naming the
// directory when another program holds it, std::system_error when the lock
// file cannot be made.
int lockBaseDirectory();

// ------------------------------------------------------------ SQLite --

// A failure of the SQLite layer: the library's message, or the column error.
class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens (creating when missing) the database file getFilePath(kind, fileName).
// The caller owns the handle (sqlite3_close). Throws SqlError when it fails.
sqlite3* openDatabase(const Text& kind, const Text& fileName);

using SqlParams = std::vector<std::optional<Text>>;
using SqlRow = std::vector<std::optional<Text>>;

// Runs the first statement of the text with the parameters bound in order
// (present as TEXT, absent as NULL) and gives every row: INTEGER columns as
// decimal text, TEXT as text, NULL absent; a REAL or BLOB column is an error.
// On any failure prints "db exception: " + the error and "  for query: " + the
// statement, then throws SqlError. The statement is always finalized. The
// handle is used by one thread at a time (no locking here).
std::vector<SqlRow> sqlQuery(sqlite3* db, const Text& statement, const SqlParams& params);
// sqlQuery with the rows dropped.
void sqlExec(sqlite3* db, const Text& statement, const SqlParams& params);

// A database action that runs one statement with text parameters (present
// values bound as TEXT, absent ones as NULL), as sqlExec does. The database
// workers (ZorvaneServer/Databases.h) run consecutive statement actions that
// are queued together in one transaction, each text prepared once per
// connection.
struct StatementAction {
  const char* sql;  // a constant: it keys the prepared statement
  std::vector<std::optional<Text>> params;
  void operator()(sqlite3* db) const;
};

}  // namespace zv
