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

// A Lua string literal holding the text as the locale's bytes, appended (or
// only counted, with `out` null). Printable ASCII stands for itself (quote
// and backslash escaped); every other byte is a three-digit decimal escape,
// which Lua reads back as exactly that byte.
size_t putLuaStringLiteral(Text* out, std::string_view text) {
  std::string encoded;
  std::string_view bytes = text;
  if (!readsAsItself(text)) {
    encoded = lua::encodeText(Text(text));
    bytes = encoded;
  }
  size_t size = 2;
  if (out) *out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      size += 2;
      if (out) {
        *out += '\\';
        *out += static_cast<char>(c);
      }
    } else if (c >= 32 && c <= 126) {
      ++size;
      if (out) *out += static_cast<char>(c);
    } else {
      size += 4;
      if (out) {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
        *out += escape;
      }
    }
  }
  if (out) *out += '"';
  return size;
}

// "[n] = { key = <literal>, value = <literal> }" appended (or counted).
size_t putTableItem(Text* out, size_t n, const std::pair<Text, Text>& pair) {
  const Text number = "[" + std::to_string(n) + "] = { key = ";
  if (out) *out += number;
  size_t size = number.size() + putLuaStringLiteral(out, pair.first);
  if (out) *out += ", value = ";
  size += 10 + putLuaStringLiteral(out, pair.second);
  if (out) *out += " }";
  return size + 2;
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

Text parse_table_string(std::string_view printedPairs) {
  auto pairs = readMaybe<FormPairs>(printedPairs);
  if (!pairs) {
    printLine("parse_table_string error: " + showValue(printedPairs));
    return "";
  }
  // The source is allocated once at its size, and each pair is given up as
  // soon as it is in it: a form of many MB is held about once here.
  size_t size = 11;  // "return { " and " }"
  for (size_t i = 0; i < pairs->size(); ++i) size += (i > 0 ? 2 : 0) + putTableItem(nullptr, i + 1, (*pairs)[i]);
  Text source;
  source.reserve(size);
  source += "return { ";
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) source += ", ";
    putTableItem(&source, i + 1, (*pairs)[i]);
    std::pair<Text, Text>().swap((*pairs)[i]);
  }
  source += " }";
  return source;
}

void zorvane_debug_print(const RefType& ref, const Text& message) {
  lua_log_line(ref, "zorvane_debug_print: " + message);
}

}  // namespace zv::script
