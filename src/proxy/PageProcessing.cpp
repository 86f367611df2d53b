// Page processing and the response phase. The status query that describes the
// game after a page load is queued on the same upstream channel right behind
// the page, from a refresh worker, and the page-log record is written by the
// page-log worker, so the browser's answer never waits for either.
#include "proxy/PageProcessing.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "GrV/Api.h"
#include "GrV/Http.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "HardcodedGameStuff/Environment.h"
#include "Logging/Logging.h"
#include "Logging/PageLoad.h"
#include "Lua/Hooks.h"
#include "State/Loading.h"
#include "State/Model.h"
#include "ZorvaneServer/Responses.h"

namespace zv {

namespace {

const char* const kHtmlType = "text/html; charset=UTF-8";

// Demands `slot` with the game API as its source (status slot protocol).
Text demandSlot(const RefType& ref, const StatusSlotPtr& slot) {
  return demandStatus(*slot, [&ref] { return getApiStatus(ref); });
}

// Runs a job that follows a page: a connection failure goes to the console
// after `connectionPrefix`, any other to standard error after `label`.
template <typename F>
void reportingFailures(const char* connectionPrefix, const char* label, F&& job) {
  try {
    job();
  } catch (const ConnectionException& e) {
    printLine(Text(connectionPrefix) + e.what());
  } catch (const std::exception& e) {
    std::cerr << label << ": " << describeException(e) << std::endl;
  } catch (...) {
    std::cerr << label << ": unknown failure" << std::endl;
  }
}

// Runs with the jobs that follow a page: fills the slot installed for this
// retrieval from the API query sent right behind the page. The page-load
// record, posted after it, then finds the status there.
void refreshStatus(const RefType& ref, const StatusSlotPtr& slot) {
  reportingFailures("status retrieval connection error: ", "status refresh", [&] { demandSlot(ref, slot); });
}

void startStatusRefresh(const RefType& ref, StatusSlotPtr slot) {
  runBeside(ref.parts ? ref.parts->pageJobs : nullptr,
            [ref, slot = std::move(slot)] { refreshStatus(ref, slot); });
}

// A processed page's retrieval leaves its status refresh to the page-load
// record, which runs with the same page jobs right behind it and demands the
// same slot: one job for the page instead of two, and no wake-up for an
// answer that waits in its cell until then. While one is set on the thread,
// timedRetrieval hands its slot here instead of starting the refresh.
thread_local StatusSlotPtr* refreshLeftToPageLog = nullptr;

// The refresh of one processed page's retrieval while it is left to the
// record: started on its own after all when no record goes out (a failure).
class LeftRefresh {
 public:
  explicit LeftRefresh(const RefType& ref) : ref_(ref) { refreshLeftToPageLog = &slot_; }
  ~LeftRefresh() {
    stopTaking();
    if (slot_) startStatusRefresh(ref_, std::move(slot_));
  }
  LeftRefresh(const LeftRefresh&) = delete;
  LeftRefresh& operator=(const LeftRefresh&) = delete;

  // No later retrieval on this thread hands its slot here.
  void stopTaking() {
    if (refreshLeftToPageLog == &slot_) refreshLeftToPageLog = nullptr;
  }
  // The slot, for the record to refresh.
  StatusSlotPtr handOver() { return std::move(slot_); }

 private:
  const RefType& ref_;
  StatusSlotPtr slot_;
};

bool savedBefore(const RefType& ref, const Text& sessionId, const GameState& state) {
  if (!ref.lastSave) return false;
  const LastSave& last = *ref.lastSave;
  return last.cell.lock() == ref.stateVar && last.sessionId == sessionId &&
         last.characterName == ref.connectionData.characterName && last.state == state;
}

void rememberSave(const RefType& ref, Text sessionId, GameState state) {
  if (!ref.lastSave) return;
  *ref.lastSave = LastSave{ref.stateVar, std::move(sessionId), ref.connectionData.characterName,
                           std::move(state)};
}

}  // namespace

// One page-log thread takes the records in the order the pages were
// processed: the detailed log keeps the order in which pages were loaded,
// which the turn summary relies on.
void startPageLog(std::shared_ptr<PageLoadJob> job) {
  WorkerPool* pool = job->ref.parts ? job->ref.parts->pageJobs : nullptr;
  runBeside(pool, [job = std::move(job)] {
    if (job->refresh) refreshStatus(job->ref, job->refresh);
    reportingFailures("processpage logging error: ", "page log", [&] {
      Text before = job->statusBefore();
      Text after = job->statusAfter();
      logPageLoad(job->ref, before, job->time, std::move(job->stateBefore), job->requested,
                  std::move(job->params), job->retrieved, std::move(job->pageText), after,
                  std::move(job->stateAfter));
    });
  });
}

void saveChangedState(const RefType& ref, bool laterSaveFollows) {
  auto [sessionId, state] = sessionIdAndState(ref);
  if (!sessionId || !state) return;  // saveState would do nothing either
  state->request.clear();
  if (savedBefore(ref, *sessionId, *state) &&
      (laterSaveFollows || stateFilesHold(*sessionId, *state, stateFilesOf(ref))))
    return;
  saveState(ref);
  rememberSave(ref, std::move(*sessionId), std::move(*state));
}

Text failureText(const Text& prefix, const ScriptFailure& failure) {
  return prefix + failure.message + "\n" + failure.traceback;
}

std::optional<Text> firstPair(const FormPairs& pairs, const Text& name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<Text> automationSetting(const RefType& ref) {
  return getState(*ref.stateVar, "character", "run automation scripts");
}

bool automationOff(const RefType& ref) { return automationSetting(ref) == "no"; }

RefType makePageContext(const ConnectionContext& context) {
  RefType ref;
  ref.processPage = processpage;
  ref.retrievePage = timedRetrieval;
  ref.retrievePageQueued = fetchUpstream;
  ref.getApiStatusText = [](const RefType& self) {
    return demandSlot(self, self.sessionData.apiStatusCache->get());
  };
  ref.getApiStatusAction = [](const RefType& self) -> StatusAction {
    StatusSlotPtr slot = self.sessionData.apiStatusCache->get();
    return [self, slot] { return demandSlot(self, slot); };
  };
  ref.refreshApiStatus = [](const RefType& self) {
    demandSlot(self, self.sessionData.apiStatusCache->get());
  };
  ref.connectionData = context.connection;
  ref.stateVar = std::make_shared<Cell<std::optional<GameState>>>();
  ref.sessionData = context.session;
  ref.logChannel = context.logChannel;
  ref.parts = context.parts;
  ref.lastSave = std::make_shared<LastSave>();
  return ref;
}

WaitAction fetchUpstream(const RefType& ref, const Uri& uri, const Params& params) {
  return requestOnConnection(uri, params, identityOf(ref.connectionData));
}

PageResult timedRetrieval(const RefType& ref, const Uri& uri, const Params& params) {
  Text label = uriForLog(uri);
  if (params) label += printedPairsForLog(*params);
  WaitAction wait = logRetrieval(ref, label, [&] { return ref.retrievePageQueued(ref, uri, params); });
  // The API query goes on the page channel right behind the page; whoever
  // demands the new slot first takes its answer. The slot is installed once
  // it holds the query, so nobody else sees it before.
  auto slot = std::make_shared<StatusSlot>();
  slot->pending = queueApiStatus(ref);
  ref.sessionData.apiStatusCache->set(slot);
  if (refreshLeftToPageLog != nullptr) {
    *refreshLeftToPageLog = std::move(slot);
    refreshLeftToPageLog = nullptr;  // one retrieval only
  } else {
    startStatusRefresh(ref, std::move(slot));
  }
  return wait();
}

ProcessResult processpage(const RefType& ref, const Uri& uri, const Params& params) {
  const Text printedParams = printedParamsForLog(params);
  log_debug_msg(ref, "process page: " + uriForLog(uri) + " [" + printedParams + "]");
  auto job = std::make_shared<PageLoadJob>();
  job->statusBefore = ref.getApiStatusAction(ref);
  job->time = zonedNow();
  job->stateBefore = ref.stateVar->get();

  LeftRefresh refresh(ref);
  PageResult page = logtimeInterval(ref, "fetchpage: " + uriForLog(uri), [&] {
    logRetrieveFile(ref, uri, params);
    return ref.retrievePage(ref, uri, params);
  });
  refresh.stopTaking();
  job->statusAfter = ref.getApiStatusAction(ref);

  PageHookOutcome outcome = logtimeInterval(ref, "processing: " + uriForLog(uri), [&] {
    return callProcessScript(ref, uri, page.uri, page.body, HookParams(uri, page.uri, params));
  });
  job->stateAfter = ref.stateVar->get();

  ProcessResult result;
  result.uri = page.uri;
  auto* failure = std::get_if<ScriptFailure>(&outcome);
  Text failureMessage;
  if (failure) {
    // Built before the retrieved text moves into the page-log record.
    failureMessage = failureText("", *failure);
    result.ok = false;
    result.text = addErrorMessage("process-page.lua error: " + failureMessage, page.body);
  }

  job->ref = ref;
  job->requested = uri;
  job->params = keepParams(params);
  job->retrieved = page.uri;
  job->pageText = std::move(page.body);
  job->refresh = refresh.handOver();
  startPageLog(std::move(job));

  if (failure) {
    printLines("Error processing page: " + failureMessage);
  } else {
    log_debug_msg(ref, "process-savestate: " + uriForLog(uri) + " [" + printedParams + "]");
    saveChangedState(ref);
    log_debug_msg(ref, "processed: " + uriForLog(uri) + " [" + printedParams + "]");
    result.ok = true;
    result.text = std::move(std::get<Text>(outcome));
  }
  return result;
}

PageResult getpage(const RefType& ref, const Uri& uri, const Params& params) {
  ProcessResult processed = ref.processPage(ref, uri, params);
  PageResult page;
  if (!processed.ok) {
    processed.text.insert(0, "<pre>");
    processed.text += "</pre>";
  }
  page.body = std::move(processed.text);
  page.uri = std::move(processed.uri);
  log_debug_msg(ref, "return page: " + uriForLog(uri) + " [" + printedParamsForLog(params) + "]");
  page.headers = {{"Content-Type", kHtmlType}};
  return page;
}

HttpResponse handlereq(const RefType& ref, const Uri& requested, const Uri& retrieved,
                       const Headers& extraHeaders, const Params& params, const Text& pageText) {
  const Text path = retrieved.path();
  const Text query = retrieved.query();
  const Text printedParams = printedParamsForLog(params);
  const Text requestedText = uriForLog(requested);
  // "handlereq: got uri: %s | %s (from %s), size %d, params: %s"
  log_debug_msg(ref, "handlereq: got uri: " + path + " | " + query + " (from " + requestedText +
                         "), size " + std::to_string(codePointLength(pageText)) +
                         ", params: " + printedParams);

  const bool stateAvailable = canReadState(ref);
  if (stateAvailable) {
    log_debug_msg(ref, "handlereq: saving state");
    saveChangedState(ref, /*laterSaveFollows=*/true);  // the one after the printer hook
  } else {
    log_debug_msg(ref, "handlereq: no state yet");
  }

  PageHookOutcome printed = logtimeInterval(ref, "printing: " + requestedText, [&] {
    return callPrinterScript(ref, requested, retrieved, pageText,
                             HookParams(requested, retrieved, params));
  });

  if (stateAvailable) logtimeInterval(ref, "saving state", [&] { saveChangedState(ref); });

  Text body;
  if (auto* text = std::get_if<Text>(&printed)) {
    body = std::move(*text);
  } else {
    body = addErrorMessage(failureText("printer.lua error: ", std::get<ScriptFailure>(printed)),
                           pageText);
  }
  return logtimeInterval(ref, "making response",
                         [&] { return makeResponse(std::move(body), requested, extraHeaders); });
}

}  // namespace zv
