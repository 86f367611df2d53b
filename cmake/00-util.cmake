# Shared records, utilities, printed values, regular expressions, SQLite.
zorvane_module(zv_util
  SOURCES
    src/GrV/UtilTypes.cpp
  DEPS
    PkgConfig::URIPARSER PkgConfig::TRE SQLite::SQLite3 OpenSSL::Crypto
    nlohmann_json::nlohmann_json Threads::Threads)
