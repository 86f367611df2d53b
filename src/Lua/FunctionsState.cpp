// Script functions over the request's state, the params decoder and the debug
// log line.
#include <cstdio>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"
#include "Lua/Functions.h"
#include "State/Model.h"

namespace zv::script {

namespace {

constexpr const char* kFightSet = "fight";

// The day set and its "fight." key for the pseudo-set "fight".
std::pair<Text, Text> resolveFight(const Text& stateset, const Text& name) {
  if (stateset == kFightSet) return {"day", Text(kFightPrefix) + name};
  return {stateset, name};
}

void requireState(const RefType& ref, const char* verb, const Text& name) {
  if (!canReadState(ref))
    throw UserError(Text("Error: Trying to ") + verb + " state \"" + name +
                    "\" before state is available.");
}

// A Lua string literal holding the text as the locale's bytes. Printable ASCII
// stands for itself (quote and backslash escaped); every other byte is a
// three-digit decimal escape, which Lua reads back as exactly that byte.
Text luaStringLiteral(const Text& text) {
  std::string bytes = lua::encodeText(text);
  Text out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
      out += escape;
    }
  }
  out += '"';
  return out;
}

}  // namespace

void set_state(const RefType& ref, const Text& stateset, const Text& name, const Text& value) {
  requireState(ref, "set", name);
  if (stateset != kFightSet && stateset != "ascension" && stateset != "day" &&
      stateset != "session")
    throw UserError("cannot write to stateset " + showValue(stateset));
  auto [set, key] = resolveFight(stateset, name);
  if (value.empty())
    unsetState(*ref.stateVar, set, key);
  else
    setState(*ref.stateVar, set, key, value);
}

Text get_state(const RefType& ref, const Text& stateset, const Text& name) {
  requireState(ref, "get", name);
  if (stateset != kFightSet && stateset != "character" && stateset != "ascension" &&
      stateset != "day" && stateset != "session")
    throw UserError("cannot read stateset " + showValue(stateset));
  auto [set, key] = resolveFight(stateset, name);
  return getState(*ref.stateVar, set, key).value_or(Text());
}

void reset_fight_state(const RefType& ref) { resetFightState(*ref.stateVar); }

Text can_read_state(const RefType& ref) { return canReadState(ref) ? "yes" : "no"; }

Text parse_table_string(const Text& printedPairs) {
  auto pairs = readMaybe<FormPairs>(printedPairs);
  if (!pairs) {
    printLine("parse_table_string error: " + showValue(printedPairs));
    return "";
  }
  Text items;
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) items += ", ";
    items += "[" + std::to_string(i + 1) + "] = { key = " + luaStringLiteral((*pairs)[i].first) +
             ", value = " + luaStringLiteral((*pairs)[i].second) + " }";
  }
  return "return { " + items + " }";
}

void zorvane_debug_print(const RefType& ref, const Text& message) {
  lua_log_line(ref, "zorvane_debug_print: " + message);
}

}  // namespace zv::script
