// Login and afterlife handling. Once the game has answered a login with its
// new cookie, every later failure still answers with a redirect carrying the
// game's own headers, so the browser keeps the new cookie whatever went wrong
// on the program's side.
#include "proxy/Login.h"

#include <iostream>
#include <utility>
#include <variant>

#include "GrV/Api.h"
#include "GrV/Http.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Compression.h"
#include "Logging/Logging.h"
#include "Lua/Hooks.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "State/ServerSettings.h"
#include "proxy/PageProcessing.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

// Shown in place of a session cookie's value.
constexpr const char* kHiddenCookie = "<hidden>";

// Printed for every failure in finishLogin, whatever its cause; the "Login error: " line after it
// gives the actual reason.
const char* const kFailedStateLine =
    "Error: Failed to read state. This can happen if you try to log in for the first time in a "
    "day while in combat, in a choice adventure or in valhalla.";

// The first header named exactly "Set-Cookie".
std::optional<Text> newCookieOf(const Headers& headers) {
  // With several such headers the first one wins and becomes the login context's cookie. The
  // browser still receives all of them, because the answer's headers are passed on whole.
  for (const auto& [name, value] : headers) {
    if (name == "Set-Cookie") return value;
  }
  return std::nullopt;
}

// Says the automation setting on the console; true unless it is "no".
bool automationRunsSaid(const RefType& ref) {
  std::optional<Text> setting = automationSetting(ref);
  printLine("run automation scripts?: " + showValue(setting));
  // An absent setting also differs from "no", so automation runs unless it was switched off:
  // nothing and "yes" give true, "no" gives false.
  return setting != "no";
}

// For values the login cannot go on without. The UserError ends finishLogin, and loginHandler
// turns it into the redirect with the game's headers.
Text requireSessionValue(const RefType& ref, const char* key) {
  std::optional<Text> value = getState(*ref.stateVar, "session", key);
  if (!value) throw UserError(Text("login: no \"") + key + "\" in the session state");
  return *value;
}

// Compresses the logs of the earlier ascensions beside the request worker.
void startCompression(const RefType& ref, const Text& character, long long ascension) {
  // The job can outlive the request, so it captures the name and number by value and nothing of
  // the context. It catches everything itself because loginHandler's handlers do not cover work
  // done on another thread.
  runBeside(ref.parts ? ref.parts->slowJobs : nullptr, [character, ascension] {
    try {
      compressOldLogs(character, ascension);
    } catch (const std::exception& e) {
      std::cerr << "compressOldLogs: " << describeException(e) << std::endl;
    } catch (...) {
      std::cerr << "compressOldLogs: unknown failure" << std::endl;
    }
  });
}

// Steps after the game's cookie arrived; any failure is the caller's to report.
HttpResponse finishLogin(const RefType& ref, const PipelineRequest& request, const PageResult& answer,
                         const Text& cookie) {
  // From here the steps use this copy, so that requests to the game carry the new cookie. The
  // state cell is shared with ref, so the state set below is visible through both.
  RefType login = loginContext(ref, cookie);
  printLine("login.php getting state");
  // A fresh status slot: the current one may hold the status read with the
  // browser's old cookie at the start of the request.
  login.sessionData.apiStatusCache->set(std::make_shared<StatusSlot>());
  const AscensionInfo info = getAscensionInfo(login);
  const std::optional<Text> sessionId = sessionIdFromCookie(login.connectionData.cookie);
  const Uri& server = login.connectionData.serverUri;
  printLine("Registering new login: " +
            showValue(std::make_tuple(sessionId, server, info.name, info.ascensionNumber)));
  // Checked after the console line, so a cookie without a usable id still shows up there as an
  // absent value. Nothing has been registered or reset at this point.
  if (!sessionId) throw UserError("login: the game's cookie holds no single PHPSESSID");
  login.connectionData.registerSession(*sessionId, server, info.name, info.ascensionNumber);

  resetSessionStateFile(login);
  // The cell must be filled before the steps below: requireSessionValue reads the character and
  // ascension from it, and the stored settings are loaded against it.
  login.stateVar->set(loadCharacterState(login));
  saveState(login);
  const Text character = requireSessionValue(login, "character");
  const Text ascension = requireSessionValue(login, "ascension number");
  printLine("Logging in as " + character + " (ascension " + ascension + ")");

  std::optional<Text> restored = loadServerSettings(login, login.stateVar);
  printLine("loaded settings: " + restored.value_or("nothing"));

  if (automationRunsSaid(login)) {
    // There is no game page to process here, so the hook gets a fixed text in place of a page
    // body. Any text it returns is dropped, since the browser is redirected; only a failure is
    // looked at, and it does not stop the login.
    PageHookOutcome outcome = callAutomateScript(login, request.uri, answer.uri,
                                                 "zorvane login redirect", request.allparams());
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) {
      printLines(failureText("automate.lua login error: ", *failure));
    }
    // Runs whether the hook succeeded or failed.
    saveState(login);
  }

  // An ascension value that does not read as a whole number only skips the compression; the login
  // still completes.
  if (std::optional<long long> number = readMaybe<long long>(ascension)) {
    startCompression(ref, character, *number);
  }
  printLine("login.php redirect");
  Headers headers = answer.headers;
  // Added to a copy of the game's headers, so the new cookie travels with the redirect. The
  // relative address resolves against "/login.php" to "/game.php".
  headers.emplace_back("Location", "game.php");
  return makeRedirect(answer.body, request.uri, headers);
}

}  // namespace

Headers headersForConsole(const Headers& headers) {
  // Works on a copy: the headers passed in keep the real cookie, which the browser still has to
  // receive.
  Headers shown = headers;
  for (auto& [name, value] : shown) {
    if (headerNameEquals(name, "Set-Cookie")) value = kHiddenCookie;
  }
  return shown;
}

RefType loginContext(const RefType& ref, const Text& cookie) {
  // connectionData is held by value, so changing the cookie here leaves the caller's context with
  // the old one.
  RefType login = ref;
  login.connectionData.cookie = cookie;
  return login;
}

HttpResponse loginHandler(const RefType& ref, const PipelineRequest& request) {
  const FormPairs& form = request.params ? *request.params : FormPairs{};
  std::optional<Text> password = firstPair(form, "password");
  // Only a field that is present and empty passes. A form without "password" is rejected, and so
  // is "password=abc"; "password=" goes on to the game.
  if (!password || !password->empty()) return makeResponse(kNonSecureLoginText, request.uri, {});

  printLine("Logging in...");
  // Stands outside the try block below on purpose of order: until the game has answered there is
  // no new cookie to hand over, so a failure here leaves the handler.
  PageResult answer = postLogin(request.uri, form, identityOf(ref.connectionData));
  printLine("Login fetch " + showValue(request.uri.path()) + ", gave " + showValue(answer.uri.path()));
  log_debug_msg(ref, "zorvane:login.php (handling request, logging in)");

  std::optional<Text> cookie = newCookieOf(answer.headers);
  printLine(Text("new_cookie: ") + (cookie ? Text("Just ") + kHiddenCookie : Text("Nothing")));
  if (!cookie) {
    printLine("Error: No cookie from logging in!");
    printLine("  headers: " + showValue(headersForConsole(answer.headers)));
    printLine("  url: " + uriForLog(answer.uri));
    // Without a new cookie no session has changed, so the game's answer is processed as an
    // ordinary page in the old context.
    return handlereq(ref, request.uri, answer.uri, answer.headers, request.params, answer.body);
  }

  try {
    return finishLogin(ref, request, answer, *cookie);
  } catch (const std::exception& e) {
    printLine(kFailedStateLine);
    printLine("Login error: " + describeException(e));
  } catch (...) {
    printLine(kFailedStateLine);
    printLine("Login error: unknown failure");
  }
  // Reached only after a failure, since success returns from inside the try block. No Location is
  // added here, unlike in finishLogin.
  return makeRedirect(answer.body, request.uri, answer.headers);
}

HttpResponse afterlifeHandler(const RefType& ref, const PipelineRequest& request) {
  // Fetched before the state file is reset, so a failing fetch raises with the file untouched.
  PageResult page = getpage(ref, request.uri, request.params);
  resetSessionStateFile(ref);

  // This is the address the fetch ended at, not the one requested. Any other address means no new
  // ascension, and the page is only passed on.
  if (page.uri.path() == "/main.php") {
    try {
      ref.getApiStatusText(ref);
      std::optional<GameState> state =
          logtimeInterval(ref, "loadstate: " + uriForLog(request.uri), [&] { return loadCharacterState(ref); });
      // Set only after the load has returned. If the status read or the load throws, the cell
      // keeps what it held and the steps below work with that.
      ref.stateVar->set(std::move(state));
    } catch (const std::exception& e) {
      printLine("loadstate exception: " + describeException(e));
    }

    if (automationRunsSaid(ref)) {
      // The hook runs twice. This first call announces the ascension with a fixed text, and its
      // returned text is dropped; the second call gets the real page, and its text replaces the
      // body. A failure of the first does not prevent the second.
      PageHookOutcome begun = callAutomateScript(ref, request.uri, page.uri,
                                                 "zorvane afterlife ascension", request.allparams());
      if (auto* failure = std::get_if<ScriptFailure>(&begun)) {
        printLines(failureText("automate.lua afterlife error: ", *failure));
      }
      PageHookOutcome automated =
          callAutomateScript(ref, request.uri, page.uri, page.body, request.allparams());
      if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
        printLines(failureText("automate.lua afterlife error: ", *failure));
      } else {
        page.body = std::move(std::get<Text>(automated));
      }
      // Saved once after both calls, so changes made by either are included, even when one of them
      // failed.
      saveState(ref);
    }
  }
  return handlereq(ref, request.uri, page.uri, page.headers, request.params, page.body);
}

}  // namespace zv
