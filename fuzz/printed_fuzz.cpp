// Fuzz target for the printed-value reader and writer (and the other text
// parsers of the utilities). For any input: no crash, no hang; whatever the
// reader accepts as some type prints as plain ASCII and reads back as the same
// value, and printing that again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "GrV/Printed.h"
#include "GrV/Util.h"

namespace {

using namespace zv;

[[noreturn]] void fail(const char* what, const Text& input, const Text& printed) {
  std::fprintf(stderr, "%s\ninput:   %s\nprinted: %s\n", what, showValue(input).c_str(),
               printed.c_str());
  std::abort();
}

void checkPrinted(const Text& input, const Text& printed) {
  for (unsigned char c : printed)
    if (c < 32 || c > 126) fail("printed text is not plain ASCII", input, printed);
}

template <typename T>
void roundTrip(const Text& input) {
  auto value = readMaybe<T>(input);
  if (!value) return;
  const Text printed = showValue(*value);
  checkPrinted(input, printed);
  auto again = readMaybe<T>(printed);
  if (!again) fail("printed value does not read back", input, printed);
  if (!(*again == *value)) fail("value read back differs", input, printed);
  if (showValue(*again) != printed) fail("second print differs", input, printed);
}

void zonedRoundTrip(const Text& input) {
  auto value = readMaybe<ZonedTime>(input);
  if (!value) return;
  const Text printed = showValue(*value);
  checkPrinted(input, printed);
  auto again = readMaybe<ZonedTime>(printed);
  if (!again || !(*again == *value)) fail("zoned time does not read back", input, printed);
}

void prefixRead(const Text& input) {
  auto value = readPrefix<std::vector<std::optional<Text>>>(input);
  if (!value) return;
  if (value->second > input.size()) fail("prefix read past the end", input, "");
  const Text printed = showValue(value->first);
  auto again = readMaybe<std::vector<std::optional<Text>>>(printed);
  if (!again || *again != value->first) fail("prefix value does not read back", input, printed);
}

void forms(const Text& raw) {
  // Text from the wire: one character per byte. Form encoding is exact there
  // (characters above 255 are written as UTF-8 bytes and read back as those).
  const Text input = fromWireBytes(raw);
  const FormPairs pairs = formDecode(input);
  const Text encoded = formEncode(pairs);
  if (formDecode(encoded) != pairs) fail("form pairs do not decode back", input, encoded);
}

void uris(const Text& input) {
  auto uri = Uri::tryParse(input);
  if (!uri) return;
  (void)uri->host();
  (void)uri->port();
  (void)uri->pathAndQuery();
  (void)uriQueryParams(*uri);
  static const Uri base = Uri::parse("http://www.grimvale.example/a/b.php?c=1");
  try {
    const Uri resolved = base.resolve(*uri);
    if (!Uri::tryParse(resolved.str())) fail("resolved URI does not parse", input, resolved.str());
  } catch (const std::invalid_argument&) {
  }
}

void patterns(const Text& input) {
  // The first line is the pattern, the rest the text.
  const size_t split = input.find('\n');
  if (split == Text::npos || split > 64) return;
  try {
    (void)matchGroups(input.substr(0, split), input.substr(split + 1));
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Text input(reinterpret_cast<const char*>(data), size);
  roundTrip<Text>(input);
  roundTrip<long long>(input);
  roundTrip<BigInt>(input);
  roundTrip<bool>(input);
  roundTrip<UtcTime>(input);
  zonedRoundTrip(input);
  roundTrip<std::vector<std::pair<Text, Text>>>(input);
  roundTrip<std::map<Text, Text>>(input);
  roundTrip<std::optional<std::optional<long long>>>(input);
  roundTrip<std::optional<std::vector<std::optional<std::map<Text, BigInt>>>>>(input);
  roundTrip<std::tuple<Text, UtcTime, std::optional<int>>>(input);
  roundTrip<std::pair<std::map<long long, std::vector<Text>>, std::optional<bool>>>(input);
  roundTrip<GameState>(input);
  prefixRead(input);
  forms(input);
  uris(input);
  patterns(input);
  return 0;
}
