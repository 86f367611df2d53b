/*
 * Holds the working parts behind the shared request records: filling a status slot once under its
 * lock, lending form parameters down a thread's calls, running jobs on a pool or in place, and
 * reading session state. Lending uses a per-thread linked list headed by currentLent; LentParams
 * objects push and pop themselves, and keepParams and lentParams read it without a lock.
 */
#include "GrV/UtilTypes.h"

#include <utility>

#include "GrV/Workers.h"

namespace zv {

Text demandStatus(StatusSlot& slot, const std::function<Text()>& fetch) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  // The lock is held through the query, so callers arriving meanwhile wait and then get the stored
  // text instead of sending a second query.
  if (!slot.text) {
    if (slot.pending) {
      // Emptied before it is called: if the pending query throws, the text stays unset and the
      // next call goes to `fetch`.
      slot.text = std::exchange(slot.pending, nullptr)();
    } else {
      slot.text = fetch();
    }
  }
  return *slot.text;
}

SessionDataType makeSessionData(std::function<void(const RefType&, DbAction)> withLogDatabase,
                                std::function<void(const RefType&, DbAction)> withStateDatabase) {
  SessionDataType data;
  data.apiStatusCache = std::make_shared<Cell<StatusSlotPtr>>(std::make_shared<StatusSlot>());
  data.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemLookups>>>();
  data.withLogDatabase = std::move(withLogDatabase);
  data.withStateDatabase = std::move(withStateDatabase);
  return data;
}

namespace {
thread_local const LentParams* currentLent = nullptr;
}  // namespace

LentParams::LentParams(std::shared_ptr<const Params> params) : params_(std::move(params)), outer_(currentLent) {
  currentLent = this;
}

// Right only when the objects on a thread end in reverse order of their creation, on the thread
// that made them.
LentParams::~LentParams() { currentLent = outer_; }

std::shared_ptr<const Params> keepParams(const Params& params) {
  for (const LentParams* lent = currentLent; lent != nullptr; lent = lent->outer_) {
    // Compares addresses, not contents: an equal form held in another object is copied.
    if (lent->params_.get() == &params) return lent->params_;
  }
  return std::make_shared<const Params>(params);
}

std::shared_ptr<const Params> lentParams() { return currentLent ? currentLent->params_ : nullptr; }

void runBeside(WorkerPool* pool, std::function<void()> job, bool atEnd) {
  // A pool thread catches and prints what the job throws; without a pool the exception reaches the
  // caller.
  if (pool)
    pool->post(std::move(job), atEnd);
  else
    job();
}

std::optional<Text> sessionValue(const RefType& ref, const Text& key) {
  if (!ref.stateVar) throw UserError("getState: the state is not available");
  return ref.stateVar->read([&](const std::optional<GameState>& state) -> std::optional<Text> {
    if (!state) throw UserError("getState: the state is not available");
    auto found = state->session.find(key);
    if (found == state->session.end()) return std::nullopt;
    return found->second;
  });
}

namespace {
[[noreturn]] void unsetField(const char* name) {
  throw std::logic_error(std::string("log-only context has no ") + name);
}
}  // namespace

RefType makeLogOnlyContext(LogChannel logChannel) {
  RefType ref;
  // A throwing stub names the field that was called, where an empty std::function would raise only
  // std::bad_function_call.
  ref.processPage = [](const RefType&, const Uri&, const Params&) -> ProcessResult {
    unsetField("processPage");
  };
  ref.retrievePage = [](const RefType&, const Uri&, const Params&) -> PageResult {
    unsetField("retrievePage");
  };
  ref.retrievePageQueued = [](const RefType&, const Uri&, const Params&) -> WaitAction {
    unsetField("retrievePageQueued");
  };
  ref.getApiStatusText = [](const RefType&) -> Text { unsetField("getApiStatusText"); };
  ref.getApiStatusAction = [](const RefType&) -> StatusAction { unsetField("getApiStatusAction"); };
  ref.refreshApiStatus = [](const RefType&) { unsetField("refreshApiStatus"); };
  ref.logChannel = std::move(logChannel);
  return ref;
}

Text describeException(const std::exception& e) {
  if (dynamic_cast<const UserError*>(&e)) return Text("user error (") + e.what() + ")";
  return e.what();
}

}  // namespace zv
