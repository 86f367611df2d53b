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

// A Lua string literal holding the text as the locale's bytes. Printable
// ASCII stands for itself (quote and backslash escaped); every other byte is a
// three-digit decimal escape, which Lua reads back as exactly that byte.
void putLuaStringLiteral(PrintSink& out, std::string_view text) {
  std::string encoded;
  std::string_view bytes = text;
  if (!readsAsItself(text)) {
    encoded = toLocale(text);
    bytes = encoded;
  }
  out.putPlain("\"");
  size_t run = 0;  // bytes[run, i) stand for themselves
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c <= 126 && c != '"' && c != '\\') continue;
    out.putPlain(bytes.substr(run, i - run));
    run = i + 1;
    if (c == '"' || c == '\\') {
      const char escape[2] = {'\\', static_cast<char>(c)};
      out.putPlain(std::string_view(escape, 2));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
      out.putPlain(std::string_view(escape, 4));
    }
  }
  out.putPlain(bytes.substr(run));
  out.putPlain("\"");
}

// "[n] = { key = <literal>, value = <literal> }".
void putTableItem(PrintSink& out, size_t n, const std::pair<Text, Text>& pair) {
  out.putPlain("[" + std::to_string(n) + "] = { key = ");
  putLuaStringLiteral(out, pair.first);
  out.putPlain(", value = ");
  putLuaStringLiteral(out, pair.second);
  out.putPlain(" }");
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
  PrintSink counter = PrintSink::counting(size);
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) counter.putPlain(", ");
    putTableItem(counter, i + 1, (*pairs)[i]);
  }
  Text source;
  source.reserve(size);
  PrintSink out = PrintSink::appendingTo(source);
  out.putPlain("return { ");
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) out.putPlain(", ");
    putTableItem(out, i + 1, (*pairs)[i]);
    std::pair<Text, Text>().swap((*pairs)[i]);
  }
  out.putPlain(" }");
  return source;
}

void zorvane_debug_print(const RefType& ref, const Text& message) {
  lua_log_line(ref, "zorvane_debug_print: " + message);
}

}  // namespace zv::script
