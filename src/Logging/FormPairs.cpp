// Form pairs as the logs show them: every password field emptied, and a long
// list cut after a few KB with a note of how much was left out, so one request
// can neither put a password in a file nor write hundreds of MB of log.
#include <algorithm>

#include "GrV/Printed.h"
#include "GrV/Util.h"
#include "Logging/Logging.h"

namespace zv {

bool isPasswordField(std::string_view name) {
  static constexpr std::string_view kWord = "password";
  // ASCII letters only: the locale's case rules must not apply.
  const auto sameLetter = [](char c, char lower) {
    return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == lower;
  };
  return std::search(name.begin(), name.end(), kWord.begin(), kWord.end(), sameLetter) != name.end();
}

Params maskPasswords(const Params& params) {
  if (!params) return params;
  FormPairs masked = *params;
  for (auto& [name, value] : masked)
    if (isPasswordField(name)) value.clear();
  return masked;
}

Text uriForLog(const Uri& uri) {
  Text text = uri.str();
  const size_t query = text.find('?');
  if (query == Text::npos) return text;
  const size_t end = std::min(text.find('#', query), text.size());
  Text masked = text.substr(0, query + 1);
  bool changed = false;
  for (size_t start = query + 1; start <= end;) {
    const size_t amp = std::min(text.find('&', start), end);
    const std::string_view piece(text.data() + start, amp - start);
    const size_t equals = piece.find('=');
    const FormPairs decoded = formDecode(Text(piece.substr(0, equals)));
    if (!decoded.empty() && isPasswordField(decoded.front().first) && equals != std::string_view::npos &&
        equals + 1 < piece.size()) {
      masked.append(piece.substr(0, equals + 1));
      changed = true;
    } else {
      masked.append(piece);
    }
    if (amp < end) masked += '&';
    start = amp + 1;
  }
  if (!changed) return text;
  masked.append(text, end, Text::npos);
  return masked;
}

void printMaskedPairs(Text& out, const FormPairs& pairs) {
  PrintSink sink = PrintSink::appendingTo(out);
  printPairLists(sink, {&pairs}, isPasswordField);
}

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends between
// two characters.
size_t characterBoundary(std::string_view text, size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

size_t shownLength(const std::pair<Text, Text>& pair) {
  return codePointLength(pair.first) + (isPasswordField(pair.first) ? 0 : codePointLength(pair.second));
}

}  // namespace

Text printedPairsForLog(const FormPairs& pairs) {
  Text out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Text& name = pairs[i].first;
    const std::string_view value = isPasswordField(name) ? std::string_view() : std::string_view(pairs[i].second);
    out += i > 0 ? ",(" : "(";
    for (int part = 0; part < 2; ++part) {
      const std::string_view text = part == 0 ? std::string_view(name) : value;
      if (part == 1) out += ',';
      const size_t room = out.size() < kLogPairsLimit ? kLogPairsLimit - out.size() : 0;
      if (text.size() <= room) {
        printValue(out, text);
        continue;
      }
      // Cut here: what is shown stays readable, the note says how much is missing.
      const size_t cut = characterBoundary(text, room);
      out += '"';
      appendEscapedChars(out, text.substr(0, cut));
      size_t leftOut = codePointLength(text.substr(cut));
      if (part == 0) leftOut += codePointLength(value);
      for (size_t j = i + 1; j < pairs.size(); ++j) leftOut += shownLength(pairs[j]);
      out += "... (" + std::to_string(leftOut) + " more characters left out)";
      return out;
    }
    out += ')';
  }
  out += ']';
  return out;
}

Text printedParamsForLog(const Params& params) {
  if (!params) return "Nothing";
  return "Just " + printedPairsForLog(*params);
}

}  // namespace zv
