// make_href and submit_page: links to game pages and page submission through
// the request's page processing, with their parameter tables.
//
// The parameter table is the script's own value, so it is read with raw
// accesses only: a metamethod could raise a Lua error inside these frames.
#include "GrV/Page.h"
#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "Lua/Functions.h"

namespace zv::script {

namespace {

// The address as a URI whose path begins with "/" and which has no query;
// `who` names the function in the failure text.
Uri parseAddress(const Text& address, const Text& who) {
  // The optional carries the outcome out of the try block, so that a parse failure is reported
  // below in the same words as other bad addresses.
  std::optional<Uri> uri;
  try {
    uri = uriFromString(address);
  } catch (const std::exception&) {
  }
  if (!uri) throw UserError(who + " error: unknown url " + showValue(address));
  Text path = uri->path();
  // The emptiness test must come before path[0]. "/main.php" passes; "main.php" and
  // "/main.php?x=1" are refused, because paramsTarget adds the query itself.
  if (path.empty() || path[0] != '/' || !uri->query().empty())
    throw UserError(who + " error: unknown url " + uri->str());
  return *uri;
}

// Works on text that is already form-encoded and leaves "%" alone, so existing escapes are not
// escaped twice: "a[0]=1" becomes "a%5B0%5D=1".
Text escapeBrackets(const Text& text) {
  Text out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else
      out += c;
  }
  return out;
}

// The (key, value) pairs of the parameter table at index `table` (> 0)
// (elements 1, 2, ... up to the first nil, each holding only string keys and
// values, among them "key" and "value"). Reads without metamethods.
FormPairs readParamTable(lua::LuaState L, int table) {
  if (!lua::checkstack(L, 4)) throw UserError("Lua stack exhausted");
  FormPairs pairs;
  for (int n = 1;; ++n) {
    lua::rawgeti(L, table, n);
    int element = lua::gettop(L);
    if (lua::isnil(L, element)) {
      lua::pop(L, 1);
      break;
    }
    if (!lua::istable(L, element)) {
      lua::pop(L, 1);
      throw UserError("Wrong types for params table");
    }
    lua::pushnil(L);
    while (lua::next(L, element)) {
      lua::LuaType keyType = lua::luatype(L, -2);
      lua::LuaType valueType = lua::luatype(L, -1);
      if (keyType != lua::LuaType::TSTRING || valueType != lua::LuaType::TSTRING) {
        lua::pop(L, 3);
        throw UserError("Table keys/values are not strings: (" +
                        lua::typeConstructorName(keyType) + "," +
                        lua::typeConstructorName(valueType) + ")");
      }
      lua::pop(L, 1);
    }
    lua::rawgetfield(L, element, "key");
    lua::rawgetfield(L, element, "value");
    if (!lua::isstring(L, -2) || !lua::isstring(L, -1)) {
      lua::pop(L, 3);
      throw UserError("key or value missing from param table");
    }
    pairs.emplace_back(lua::tostring(L, -2), lua::tostring(L, -1));
    lua::pop(L, 3);
  }
  return pairs;
}

// The link target: path, "?" and the form-encoded pairs with "[" and "]" escaped.
Uri paramsTarget(const Text& path, const FormPairs& pairs, const Text& who) {
  Text target = path + "?" + escapeBrackets(formEncode(pairs));
  try {
    // Parsing the joined text again makes sure that the result is a valid URI.
    return uriFromString(target);
  } catch (const std::exception&) {
    throw UserError(who + " error: uri " + showValue(target) + " not recognized.");
  }
}

// Argument `position` as an optional parameter table: nil means none.
std::optional<FormPairs> optionalParams(lua::LuaState L, int position, const Text& who) {
  // An empty table is not the same as none: it gives a present but empty list, which submit_page
  // accepts for POST where it refuses nil.
  if (lua::gettop(L) < position || lua::isnil(L, position)) return std::nullopt;
  if (lua::istable(L, position)) return readParamTable(L, position);
  throw UserError(who + " parameter 3 is not a table");
}

// Whether the Lua string at `position` holds `text`.
bool holdsText(lua::LuaState L, int position, const Text& text) {
  if (lua::luatype(L, position) != lua::LuaType::TSTRING) return false;
  return lua::peekValue<lua::TextArg>(L, position)->view() == text;
}

// Whether the parameter table at `table` holds exactly `pairs`, in order, and
// readParamTable would read it without a failure.
bool holdsExactly(lua::LuaState L, int table, const FormPairs& pairs) {
  if (!lua::checkstack(L, 4)) return false;
  for (size_t n = 1;; ++n) {
    lua::rawgeti(L, table, static_cast<int>(n));
    const int element = lua::gettop(L);
    if (lua::isnil(L, element)) {
      lua::pop(L, 1);
      return n - 1 == pairs.size();
    }
    if (n > pairs.size() || !lua::istable(L, element)) {
      lua::pop(L, 1);
      return false;
    }
    lua::pushnil(L);
    while (lua::next(L, element)) {
      if (lua::luatype(L, -2) != lua::LuaType::TSTRING || lua::luatype(L, -1) != lua::LuaType::TSTRING) {
        lua::pop(L, 3);
        return false;
      }
      lua::pop(L, 1);
    }
    lua::rawgetfield(L, element, "key");
    lua::rawgetfield(L, element, "value");
    const bool same = holdsText(L, -2, pairs[n - 1].first) && holdsText(L, -1, pairs[n - 1].second);
    lua::pop(L, 3);
    if (!same) return false;
  }
}

// Argument 3 of submit_page as the pairs to submit (absent: none). A table
// that holds exactly the pairs lent on this thread, the request's own form,
// which the default intercept script submits again, gives those, shared: a
// large form is not held twice.
std::shared_ptr<const Params> submittedParams(lua::LuaState L) {
  if (lua::gettop(L) < 3 || lua::isnil(L, 3)) return std::make_shared<const Params>();
  if (!lua::istable(L, 3)) throw UserError("submit_page parameter 3 is not a table");
  std::shared_ptr<const Params> lent = lentParams();
  if (lent && *lent && holdsExactly(L, 3, **lent)) return lent;
  return std::make_shared<const Params>(readParamTable(L, 3));
}

}  // namespace

int make_href(const RefType& ref, lua::LuaState L) {
  if (lua::gettop(L) < 1) throw UserError("Not enough parameters to make_href");
  if (!lua::isstring(L, 1)) throw UserError("Wrong parameters to make_href");
  std::optional<FormPairs> params = optionalParams(L, 2, "make_href");
  Uri uri = parseAddress(lua::tostring(L, 1), "make_href");
  // With parameters only the path of the address is kept and the query is built from the table;
  // without them the address comes back as parsed.
  Text link = params ? paramsTarget(uri.path(), *params, "submit_page").str() : uri.str();
  lua::pushstring(L, link);
  return 1;
}

int submit_page(const RefType& ref, lua::LuaState L) {
  lua_log_line(ref, "> submit_page_func");
  if (lua::gettop(L) < 2) throw UserError("Not enough parameters to submit_page");
  if (!lua::isstring(L, 1) || !lua::isstring(L, 2))
    throw UserError("Wrong parameters to submit_page");
  // Lent to the page processing: its page-load record keeps them without a copy.
  const LentParams lent(submittedParams(L));
  const Params& params = lent.get();
  Text method = lua::tostring(L, 1);
  Text address = lua::tostring(L, 2);
  std::pair<Text, Uri> page = lua_log_line(ref, "submit_page", [&] {
    Text path = parseAddress(address, "submit_page").path();
    if (method == "GET") {
      if (!params) return getPage(path, ref);
      return getPage(paramsTarget(path, *params, "submit_page").str(), ref);
    }
    if (method == "POST") {
      if (!params)
        throw UserError("submit_page error: parameters " + showValue(Params()) +
                        " not recognized.");
      return postPage(path, params, ref);
    }
    throw UserError("submit_page error: unknown method " + showValue(method) +
                    ", should be GET or POST");
  });
  Text finalAddress = page.second.str();
  lua::pushstring(L, page.first);
  lua::pushstring(L, finalAddress);
  lua_log_line(ref, "< submit_page_func " + finalAddress);
  return 2;
}

}  // namespace zv::script
