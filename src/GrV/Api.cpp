// The JSON API queries and the readers of the status answer.
//
// The status answer is parsed again by each reader from the cached status text:
// the text is what the status slot holds and what the page logs record, and
// parsing a status answer is cheap next to the page load it belongs to.
#include "GrV/Api.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "GrV/Network.h"
#include "GrV/Page.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Settings.h"

namespace zv {

namespace {

// Builds the decoded value like nlohmann's DOM parser, except that a member
// whose name already occurred in the same object is skipped with its whole
// value: the first of two same-named members counts. Nesting deeper than
// kJsonMaxDepth stops the parse: the values built from a decoded answer are
// copied and converted recursively, and one hostile answer must not exhaust
// the stack of the thread that reads it.
class FirstMemberWins : public nlohmann::json_sax<Json> {
 public:
  Json result;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool val) override { return add(Json(val)); }
  bool number_integer(number_integer_t val) override { return add(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return add(Json(val)); }
  bool number_float(number_float_t val, const string_t&) override { return add(Json(val)); }
  bool string(string_t& val) override { return add(Json(std::move(val))); }
  bool binary(binary_t& val) override { return add(Json::binary(std::move(val))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    Frame& top = frames_.back();
    top.skipValue = top.container == nullptr || !top.names.insert(val).second;
    top.pendingKey = std::move(val);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    Json* container;  // null inside a skipped value
    std::unordered_set<Text> names;
    Text pendingKey;
    bool skipValue = false;
  };

  // Stores `value` where the parse stands; gives where it went, or null when skipped.
  Json* store(Json value) {
    if (frames_.empty()) {
      result = std::move(value);
      return &result;
    }
    Frame& top = frames_.back();
    if (top.container == nullptr) return nullptr;
    if (top.container->is_array()) {
      top.container->push_back(std::move(value));
      return &top.container->back();
    }
    if (top.skipValue) return nullptr;
    // The name is known to be new: append without the map's linear search.
    auto& members = top.container->get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(top.pendingKey), std::move(value));
    return &members.back().second;
  }

  bool add(Json value) {
    store(std::move(value));
    return true;
  }

  // Pointers to open containers stay valid: a parent gains no members while a
  // child of it is open.
  bool open(Json empty) {
    if (frames_.size() >= static_cast<std::size_t>(settings::kJsonMaxDepth)) return false;
    Json* where = store(std::move(empty));
    frames_.push_back(Frame{where, {}, {}, false});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

Text callerTag() {
  return Text("for=zorvane+") + settings::kVersion + "+by+" + settings::kAuthorName;
}

// Prints an answer that is no JSON between two "===" lines, then raises.
[[noreturn]] void rejectApiAnswer(const Text& what, const Text& answer) {
  printLines("API " + what + " returned:\n  ===\n\n" + answer + "\n\n  ===\n\n");
  throw ApiPageException(answer);
}

// The answer of an API query. One longer than the API's limit was not read
// (it would have been held, and logged, whole): it is reported in one line and
// fails the query like any other unusable answer.
Text apiAnswer(const std::function<Text()>& answerOf, const Text& what) {
  try {
    return answerOf();
  } catch (const AnswerTooLongError&) {
    const Text limit = std::to_string(settings::kApiMaxAnswerBytes / (1024 * 1024)) + " MB";
    printLine("API " + what + " returned an answer longer than " + limit + "; it was not read");
    throw ApiPageException("(an answer longer than " + limit + ", not read)");
  }
}

Json parseStatusText(const Text& statusText) {
  std::optional<Json> value = parseJson(statusText);
  if (!value || !value->is_object()) throw UserError("API status text is no JSON object");
  return std::move(*value);
}

// The first member `name` of `object`, which must be a JSON object.
const Json& member(const Json& object, const char* name, const char* where) {
  auto it = object.find(name);
  if (it == object.end()) {
    throw UserError(Text("API ") + where + " has no member \"" + name + "\"");
  }
  return *it;
}

// A whole number given as a JSON number or as a string holding exactly one.
long long numberOrNumericString(const Json& value, const char* name) {
  if (value.is_number()) return jsonWholeNumber(value);
  if (value.is_string()) {
    std::optional<long long> n = readMaybe<long long>(value.get_ref<const Text&>());
    if (n) return *n;
    throw UserError(Text("API status member \"") + name + "\" is no whole number: " +
                    value.get_ref<const Text&>());
  }
  throw UserError(Text("API status member \"") + name + "\" is neither a number nor a string");
}

}  // namespace

Text apiStatusUrl() { return "/api.php?what=status,inventory&" + callerTag() + "&format=json"; }

Text apiItemUrl(long long itemId) {
  return "/api.php?what=item&" + callerTag() + "&format=json&id=" + std::to_string(itemId);
}

std::optional<Json> parseJson(const Text& text) {
  FirstMemberWins handler;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &handler, Json::input_format_t::json, true);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(handler.result);
}

long long jsonWholeNumber(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto n = value.get<unsigned long long>();
    if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      throw UserError("API number out of range: " + value.dump());
    }
    return static_cast<long long>(n);
  }
  if (!value.is_number_float()) throw UserError("API value is no number: " + value.dump());
  double x = value.get<double>();
  if (!std::isfinite(x)) throw UserError("API number is not finite");
  double lower = std::floor(x);
  double frac = x - lower;
  double rounded = lower;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(lower, 2.0) != 0.0)) rounded = lower + 1.0;
  // 2^63 is exactly representable; every double below it fits.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) {
    throw UserError("API number out of range: " + value.dump());
  }
  return static_cast<long long>(rounded);
}

Text getApiStatus(const RefType& ref) { return queueApiStatus(ref)(); }

std::function<Text()> queueApiStatus(const RefType& ref) {
  return [answerOf = rawGetDirectQueued(apiStatusUrl(), ref)] {
    Text answer = apiAnswer(answerOf, "status,inventory");
    std::optional<Json> value = parseJson(answer);
    if (!value || !value->is_object()) rejectApiAnswer("status,inventory", answer);
    return answer;
  };
}

Json getApiItem(long long itemId, const RefType& ref) {
  Text answer = apiAnswer(rawGetDirectQueued(apiItemUrl(itemId), ref), "item");
  std::optional<Json> value = parseJson(answer);
  if (!value) rejectApiAnswer("item", answer);
  return std::move(*value);
}

Json statusObjectOf(const Text& statusText) {
  return member(parseStatusText(statusText), "status", "status text");
}

Json inventoryObjectOf(const Text& statusText) {
  Json inventory = member(parseStatusText(statusText), "inventory", "status text");
  if (!inventory.is_object()) throw UserError("API inventory is no JSON object");
  return inventory;
}

InventoryCounts inventoryCountsOf(const Text& statusText) {
  Json inventory = inventoryObjectOf(statusText);
  InventoryCounts counts;
  counts.reserve(inventory.size());
  for (const auto& [name, value] : inventory.items()) {
    long long id = read_e<long long>(name);
    long long count;
    if (value.is_number()) {
      count = jsonWholeNumber(value);
    } else if (value.is_string()) {
      count = read_e<long long>(value.get_ref<const Text&>());
    } else {
      throw UserError("API inventory count of " + name + " is neither a number nor a string");
    }
    counts.emplace_back(id, count);
  }
  return counts;
}

AscensionInfo ascensionInfoOf(const Text& statusText) {
  Json status = statusObjectOf(statusText);
  if (!status.is_object()) throw UserError("API status member \"status\" is no JSON object");
  const Json& name = member(status, "name", "status");
  if (!name.is_string()) throw UserError("API status member \"name\" is no string");
  AscensionInfo info;
  info.name = name.get<Text>();
  long long completed = numberOrNumericString(member(status, "ascensions", "status"), "ascensions");
  if (completed == std::numeric_limits<long long>::max()) {
    throw UserError("API status member \"ascensions\" out of range");
  }
  info.ascensionNumber = completed + 1;
  info.rollover = numberOrNumericString(member(status, "rollover", "status"), "rollover");
  return info;
}

Json getStatusObject(const RefType& ref) { return statusObjectOf(ref.getApiStatusText(ref)); }
Json getInventoryObject(const RefType& ref) { return inventoryObjectOf(ref.getApiStatusText(ref)); }
InventoryCounts getInventoryCounts(const RefType& ref) {
  return inventoryCountsOf(ref.getApiStatusText(ref));
}
AscensionInfo getAscensionInfo(const RefType& ref) {
  return ascensionInfoOf(ref.getApiStatusText(ref));
}

}  // namespace zv
