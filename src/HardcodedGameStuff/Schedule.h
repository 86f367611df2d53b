// The update schedule of the data files: a refresh is due once a day and at
// once when the program's version changes; after an attempt the next one waits
// two hours. Two stamp files in the data directory remember the last success
// ("last_update") and the last attempt ("last_attempt"), each the printed pair
// (user-agent text, UTC time) with no line feed; "last_update" holds "failed"
// after a failed run.
//
// Runs come from the data-file loader thread at start and, per proxied
// request, from the pipeline's data-file check worker; one process-wide lock
// serialises them: a run that starts while another one is going returns at
// once without reading or writing anything (the running one refreshes the
// stamps), so a stalled download never holds up more than its own thread. The
// usual run reads one small file and returns.
#pragma once

#include <functional>

#include "GrV/Printed.h"
#include "HardcodedGameStuff/DataFiles.h"

namespace zv {

inline constexpr const char* kLastUpdateFile = "last_update";
inline constexpr const char* kLastAttemptFile = "last_attempt";
// A refresh is due after a day; an attempt blocks the next for two hours.
inline constexpr long long kRefreshSeconds = 24 * 60 * 60;
inline constexpr long long kRetrySeconds = 120 * 60;

// The time source of the schedule; utcNow unless a test injects its own.
using DataClock = std::function<UtcTime()>;

// Whether updateDataFiles would refresh at `now`: the stamps read, nothing
// written, no lock taken. Reading an existing stamp that fails throws.
bool dataFilesDue(const UtcTime& now, const DataFileSettings& run = {});

// Takes the time once from `clock` and runs updateDataFiles with it.
void checkDataFiles(const DataFileSettings& run = {}, const DataClock& clock = utcNow);

// The whole decision and the refresh for the time `now`: stops quietly when no
// refresh is due or the last attempt is too recent; otherwise prints
// "Downloading data files..." (no readable last update) or
// "Updating data files... [<age>s old]", writes "last_attempt", runs
// downloadDataFiles and then writes "last_update" and prints "Data files
// updated.". A failed download prints "Failed to update data files: " and the
// failure and writes "failed" to "last_update"; it is not thrown. Failures to
// read an existing stamp, to write "last_attempt" or to write "failed" are
// thrown to the caller. Holds the schedule's lock throughout (and does nothing
// when another run holds it); blocks on the disk and, when refreshing, on the
// network.
void updateDataFiles(const UtcTime& now, const DataFileSettings& run = {});

}  // namespace zv
