// Fixed addresses and names of the build: the game servers, the maker's sites and
// the data sources. Functions that use an address take it as a parameter with
// these as defaults, so that tests can point them at a local server.
#pragma once

namespace zv::settings {

// The program's version text and the maker name of the API caller tag.
inline constexpr const char* kVersion = "1.0-release";
inline constexpr const char* kAuthorName = "zorvanedevs";

// Game servers (http URLs with a trailing slash) and the developer-account rule.
inline constexpr const char* kMainServerUrl = "http://www.grimvale.example/";
inline constexpr const char* kDevServerUrl = "http://dev.grimvale.example/";
inline constexpr const char* kDeveloperName = "grimdev";

// Default listening port.
inline constexpr int kDefaultPort = 18481;

// The maker's site (latest-version file) and mirror (data files); the data sources' own sites.
// Data-file settings are added here by the data-file module.

// --- Data files and version check (HardcodedGameStuff) ---
// Base addresses: scheme and host, no trailing slash; paths are appended.
inline constexpr const char* kMakerSiteUrl = "http://www.zorvane.example";
inline constexpr const char* kMirrorUrl = "http://mirror.zorvane.example";
inline constexpr const char* kCodeHostUrl = "http://code.ledgerwright.example";
inline constexpr const char* kUserScriptSiteUrl = "http://userscripts.example";
inline constexpr const char* kFaxBotSiteUrl = "http://faxbot.example";
// Paths on those hosts.
inline constexpr const char* kLatestVersionPath = "/zorvane/latest-version";
inline constexpr const char* kMirrorPath = "/zorvane/files/data-mirror/";
inline constexpr const char* kCodeHostDataPath = "/svnroot/ledgerwright/src/data/";
inline constexpr const char* kUserScriptPath = "/scripts/source/";
inline constexpr const char* kFaxBotPath = "/faxbot/faxbot.xml";
inline constexpr const char* kFaxBotMirrorName = "faxbot.xml";
// The assistant's main source file (semi-rare encounters): repository path and mirror name.
inline constexpr const char* kSemirareSourcePath =
    "/svnroot/ledgerwright/src/net/ledgerwright/Ledgerwright.java";
inline constexpr const char* kSemirareMirrorName = "Ledgerwright.java";
// The two user scripts: choice spoilers and pulverize groups (same name on the mirror).
inline constexpr const char* kChoiceSpoilerScript = "68727.user.js";
inline constexpr const char* kPulverizeScript = "67792.user.js";
// --- end of data-file settings ---

// ---- Lua scripting ----
// What one hook run's Lua state may allocate before its script fails with a
// memory error (a runaway script must not take the proxy down).
inline constexpr unsigned long long kLuaMemoryLimit = 512ull * 1024 * 1024;

// ---- HTTP wire limits (GrV/HttpLowlevel) ----
// The longest head line or chunk-size line, the most header lines in one head,
// and the largest body or chunk one message may carry. Beyond them a read fails
// with a parse error instead of allocating.
inline constexpr unsigned long kHttpMaxLineBytes = 16ul * 1024;
inline constexpr unsigned long kHttpMaxHeadLines = 200;
inline constexpr unsigned long kHttpMaxBodyBytes = 256ul * 1024 * 1024;
// ---- end of HTTP wire limits ----

// ---- Upstream connections and page fetching (GrV/Network, GrV/Http) ----
// A connection older than this when a request is to be written is replaced.
inline constexpr int kUpstreamMaxAgeSeconds = 60;
// Connecting to a game server (or a host it redirects to, or a data-file host)
// gives up after this long.
inline constexpr int kUpstreamConnectTimeoutSeconds = 10;
// A request the server has not taken whole this long after its first byte
// went out fails, however the server paces its reading.
inline constexpr int kUpstreamWriteTimeoutSeconds = 30;
// A whole answer of the game server must arrive within this long from when its
// reading begins, however the server paces it: a trickling or stalled server
// never holds a channel, and with it the request worker, for longer.
inline constexpr int kUpstreamAnswerTimeoutSeconds = 60;
// The same for the whole answer of a one-shot download (data files, the version
// check), which may be larger than any game page.
inline constexpr int kOneShotAnswerTimeoutSeconds = 120;
// The longest answer body of the game's JSON API (/api.php) that is read; its
// answers are a few KB, and a longer one fails its query unread.
inline constexpr unsigned long kApiMaxAnswerBytes = 1024ul * 1024;
// Redirect answers one page fetch follows at most.
inline constexpr int kMaxRedirects = 20;
// The deepest nesting of arrays and objects a JSON answer of the game may have;
// a deeper one is refused like any other answer that is no JSON.
inline constexpr int kJsonMaxDepth = 100;
// ---- end of upstream settings ----

// ---- Browser connections and resources (ZorvaneServer, GrV/HttpLowlevel browser side) ----
// A browser must send its whole request head within this long of connecting,
// and its whole body within this long of the end of the head, however it
// spaces its bytes; otherwise the connection is closed.
inline constexpr int kBrowserHeadDeadlineSeconds = 60;
inline constexpr int kBrowserBodyDeadlineSeconds = 60;
// A reply the browser has not taken whole this long after its first byte is
// given up.
inline constexpr int kBrowserReplyDeadlineSeconds = 60;
// The largest request body a browser may send, and the most form pairs it may
// hold (each pair costs far more memory than its bytes).
inline constexpr unsigned long kBrowserMaxBodyBytes = 16ul * 1024 * 1024;
inline constexpr unsigned long kBrowserMaxFormPairs = 65536;
// What the bodies of all requests in the program may hold at once; a body
// beyond it is refused.
inline constexpr unsigned long kBrowserBodyBudgetBytes = 64ul * 1024 * 1024;
// After a reply, how long what the browser still sends is read and dropped
// before the connection is closed (so a late byte never resets the reply).
inline constexpr int kBrowserLingerMilliseconds = 5000;
// Browser connections served at once (a player's browser opens a handful);
// more wait in the listen queue.
inline constexpr unsigned long kBrowserMaxConnections = 256;
// File descriptors kept free for the work of a page (state files, logs,
// databases, the game connection): no browser connection is accepted while
// fewer are free. At most a quarter of the process's limit.
inline constexpr unsigned long kBrowserDescriptorReserve = 32;
// A connection thread idle this long ends.
inline constexpr int kConnectionThreadIdleSeconds = 30;
// A session entry or a character database idle this long is released; the
// session map holds at most this many entries.
inline constexpr int kIdleReleaseSeconds = 600;
inline constexpr unsigned long kMaxSessionEntries = 64;
// How often idle sessions and databases are looked for.
inline constexpr int kIdleSweepSeconds = 30;
// ---- end of browser connection settings ----

}  // namespace zv::settings
