// The page operations of a request's page context and the last phase of the
// pipeline: queueing a page on the session's upstream channel, the timed
// retrieval that refreshes the API status behind the page, processing a page
// through the process-page hook with its page-log record, and the response
// phase (save, printer hook, save, reply).
//
// Everything here runs on the request worker (or inside a hook running on it).
// Per timed retrieval one status refresh job, per processed page one page-log
// job run beside it on long-lived worker threads; the request never waits for
// either.
#pragma once

#include "GrV/HttpLowlevel.h"
#include "GrV/UtilTypes.h"
#include "Lua/Hooks.h"
#include "ZorvaneServer/Connections.h"

namespace zv {

// The page context of one browser request: the callbacks of this file, the
// status slot protocol over the session's apiStatusCache, a fresh empty state
// cell, and the context's connection data, session data and log channel.
RefType makePageContext(const ConnectionContext& context);

// Queues the request (a GET without parameters, a POST with them) on the
// context's upstream channel with its cookie, user agent and server URI and
// gives the wait action at once. The wait action gives (body, final URI,
// headers) or raises the upstream failure.
WaitAction fetchUpstream(const RefType& ref, const Uri& uri, const Params& params);

// Queues the page (timed into the HTTP log), sends the status query right
// behind it, installs a fresh status slot holding that query, starts the
// status refresh job that fills the slot from its answer, then waits for the
// page.
PageResult timedRetrieval(const RefType& ref, const Uri& uri, const Params& params);

// Fetches the page, runs the process-page hook, hands on the page-log record and
// saves the state when the hook succeeded. A hook failure is an outcome (the
// retrieved page with a red box); upstream and save failures are raised.
ProcessResult processpage(const RefType& ref, const Uri& uri, const Params& params);

// The context's processPage for a browser request: a failure's text is wrapped
// in "<pre>" .. "</pre>"; the headers are [("Content-Type", "text/html; charset=UTF-8")].
PageResult getpage(const RefType& ref, const Uri& uri, const Params& params);

// The response phase: saves the state (when available), runs the printer hook
// (a failure puts a red box into the page), saves again, and builds the reply
// with makeResponse and the extra headers.
HttpResponse handlereq(const RefType& ref, const Uri& requested, const Uri& retrieved,
                       const Headers& extraHeaders, const Params& params, const Text& pageText);

// The page-log record of one processed page, written off the request path.
struct PageLoadJob {
  RefType ref;
  StatusAction statusBefore;
  StatusAction statusAfter;
  ZonedTime time;
  std::optional<GameState> stateBefore;
  std::optional<GameState> stateAfter;
  Uri requested;
  std::shared_ptr<const Params> params;  // null: none
  Uri retrieved;
  Text pageText;
  // The retrieval's status slot, when its refresh was left to the record:
  // the record refreshes it first, as the refresh job would have.
  StatusSlotPtr refresh;
};

// Hands the page-log record of one processed page to the page-log worker and
// returns at once. The worker takes the records one at a time in the order
// they were handed over: it demands both statuses, then writes the record
// (logPageLoad), so the detailed log keeps the order of the page loads.
// Connection failures print "processpage logging error: ".
void startPageLog(std::shared_ptr<PageLoadJob> job);

// The last save of one request that went through: a save is left out only
// when the same request (its state cell, session id and the character whose
// database gets the sets) has already saved exactly these sets. So the first
// save of every request queues the database rows even when the files already
// hold them: a row lost to a failed database write, or a database named after
// another spelling of the character (the login name against the game's), is
// written again. One per page context (RefType::lastSave); request worker only.
struct LastSave {
  std::weak_ptr<Cell<std::optional<GameState>>> cell;
  Text sessionId;
  std::optional<Text> characterName;
  GameState state;  // without the request set, which is never saved
};

// saveState (which leaves state files that already hold their sets), skipped
// entirely when this request (its state cell, session id and character name)
// has already saved exactly these sets and the files still hold them, so the
// state database gets them at least once per request. With `laterSaveFollows`
// (a save of this request is sure to come after this one) the files are not
// looked at for that: the later save puts back one that went missing.
// Request worker only.
void saveChangedState(const RefType& ref, bool laterSaveFollows = false);

// A hook failure's console text: `prefix`, the message, a line feed, the traceback.
Text failureText(const Text& prefix, const ScriptFailure& failure);

// The value of the first pair named exactly `name`, absent when there is none.
std::optional<Text> firstPair(const FormPairs& pairs, const Text& name);

// The state's character setting "run automation scripts", absent when unset.
std::optional<Text> automationSetting(const RefType& ref);
// True when that setting is "no".
bool automationOff(const RefType& ref);

}  // namespace zv
