// The game data subsystem in one include: the start-up environment, version
// texts, message boxes and file replacement; the data files and their cache;
// the update schedule.
#pragma once

#include "HardcodedGameStuff/DataFiles.h"
#include "HardcodedGameStuff/Environment.h"
#include "HardcodedGameStuff/Schedule.h"
