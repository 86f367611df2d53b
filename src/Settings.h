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

}  // namespace zv::settings
