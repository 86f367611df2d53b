// The pages the program answers itself, under the game's address: setting one
// state value, storing and loading the settings kept on the game server, the
// detailed-log viewer, and the automation entry point answered by the
// intercept hook alone. All but the log viewer require the session's pwd.
//
// They run on the request worker, only with a loaded state (the pipeline's
// state gate forwards them to the game otherwise).
#pragma once

#include <optional>

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "proxy/Pipeline.h"

namespace zv {

// The body of every own page whose pwd check fails.
inline constexpr const char* kInvalidPwdText = "Invalid pwd field";
inline constexpr const char* kAutomationDisabledText =
    "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
    "zorvane settings to change it.";

// True when the first "pwd" pair of allparams equals the session's pwd
// (getPwd is asked only when there is such a pair).
bool pwdCheck(const RefType& ref, const PipelineRequest& request);

// The log name of a "/custom-logs" query: the group of "which=([^.]+)" in the
// raw query text when it matches exactly once.
std::optional<Text> logNameOfQuery(const Uri& uri);

// "/custom-load-settings", "/custom-logs", "/custom-settings",
// "/custom-store-settings", "/zorvane-automation-script".
HttpResponse loadSettingsPage(const RefType& ref, const PipelineRequest& request);
HttpResponse logsPage(const RefType& ref, const PipelineRequest& request);
HttpResponse settingsPage(const RefType& ref, const PipelineRequest& request);
HttpResponse storeSettingsPage(const RefType& ref, const PipelineRequest& request);
HttpResponse automationScriptPage(const RefType& ref, const PipelineRequest& request);

}  // namespace zv
