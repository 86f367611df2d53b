// The game's JSON API at /api.php: the combined status and inventory query
// (cached per page load through the session's status slot), the item query,
// and the pieces of the status answer the program uses.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "GrV/UtilTypes.h"

namespace zv {

using Json = nlohmann::ordered_json;

// One whole number per inventory entry: (item id, count), in answer order.
using InventoryCounts = std::vector<std::pair<long long, long long>>;

// (character name, number of the ascension in progress, rollover).
struct AscensionInfo {
  Text name;
  long long ascensionNumber = 0;
  long long rollover = 0;
  bool operator==(const AscensionInfo&) const = default;
};

// The query URLs, each with the caller tag "for=zorvane+<version>+by+<maker>".
Text apiStatusUrl();
Text apiItemUrl(long long itemId);

// Decodes one JSON value (surrounding whitespace allowed). Members keep their
// order; of two same-named members of one object the first counts and the
// later one is dropped. Absent when the text is no single JSON value, or when
// its arrays and objects nest deeper than settings::kJsonMaxDepth.
std::optional<Json> parseJson(const Text& text);

// Fetches the status query with rawGetDirect and gives the answer text itself.
// An answer that is no JSON object is printed framed on the console, then
// ApiPageException; one longer than settings::kApiMaxAnswerBytes is not read,
// and is reported in one console line, then ApiPageException.
// NotLoggedInException and connection failures pass through.
// This is the fetch behind the status slot; callers normally use
// ref.getApiStatusText instead.
Text getApiStatus(const RefType& ref);

// getApiStatus in two steps: the query goes out now, the action waits for the
// answer and checks it.
std::function<Text()> queueApiStatus(const RefType& ref);

// Fetches the item query for `itemId`; gives the decoded value (any JSON kind).
// No JSON: framed console print, then ApiPageException; too long: as above.
Json getApiItem(long long itemId, const RefType& ref);

// The following read the status text through ref.getApiStatusText (so in a page
// context at most one status query per slot). Missing members and values of the
// wrong kind raise UserError.

// The member "status" of the status text (any JSON kind).
Json getStatusObject(const RefType& ref);
// The member "inventory", which must be a JSON object.
Json getInventoryObject(const RefType& ref);
// Member names read as whole numbers; counts are JSON numbers (fractions
// rounded half to even) or strings holding a whole number.
InventoryCounts getInventoryCounts(const RefType& ref);
// "name" (string), "ascensions" + 1 and "rollover" (numbers or numeric strings)
// of the "status" object.
AscensionInfo getAscensionInfo(const RefType& ref);

// The same readers over a status text already in hand.
Json statusObjectOf(const Text& statusText);
Json inventoryObjectOf(const Text& statusText);
InventoryCounts inventoryCountsOf(const Text& statusText);
AscensionInfo ascensionInfoOf(const Text& statusText);

// A JSON number as a whole number: integers as they are, fractions rounded to
// the nearest whole number with halves to the even one. UserError for other
// kinds, non-finite values and numbers out of range.
long long jsonWholeNumber(const Json& value);

}  // namespace zv
