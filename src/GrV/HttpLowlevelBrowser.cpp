// The browser side of the wire: reading one request (head, then a chunked,
// length-delimited or empty body), writing one reply and closing.
//
// Everything a browser sends is outside input: every problem becomes a
// ReadError, never an exception, and every length is checked against the
// wire:: limits before anything is allocated for it.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "GrV/HttpLowlevel.h"
#include "GrV/HttpLowlevelText.h"
#include "GrV/Util.h"

namespace zv {

using wire_detail::stripLineEnd;
using wire_detail::trimSpace;
using wire_detail::wireText;
using wire_detail::wireView;

namespace {

constexpr std::string_view kReceive = "receiveHTTP";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

Text lowerAscii(std::string_view text) {
  Text out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The decimal number at the start of a browser's Content-Length value: white
// space before it, an optional minus, digits; anything after is ignored.
// Absent when there is no number; a value above the limit is kept as
// kMaxBodyBytes + 1 so that the caller can refuse it.
std::optional<long long> leadingInteger(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size() && isBlank(value[pos])) ++pos;
  bool negative = pos < value.size() && value[pos] == '-';
  if (negative) ++pos;
  std::size_t digitsStart = pos;
  long long number = 0;
  constexpr long long kCap = static_cast<long long>(wire::kMaxBodyBytes) + 1;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
    number = std::min(kCap, number * 10 + (value[pos] - '0'));
    ++pos;
  }
  if (pos == digitsStart) return std::nullopt;
  return negative ? -number : number;
}

// Reads head lines up to the empty line. The first non-empty line is the
// request line; empty lines before it are skipped (counted against the limit).
ReadResult<std::vector<Text>> readRequestHead(HttpStream& stream) {
  std::vector<Text> lines;
  std::size_t skipped = 0;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view content = stripLineEnd(*line);
    if (content.empty()) {
      if (lines.empty()) {
        if (++skipped > wire::kMaxHeadLines) {
          return ReadError::parse("receiveHTTP too many empty lines before the request line");
        }
        continue;
      }
      return lines;
    }
    if (lines.size() > wire::kMaxHeadLines) {
      return ReadError::parse("receiveHTTP more than " + std::to_string(wire::kMaxHeadLines) +
                              " header lines");
    }
    lines.push_back(fromWireBytes(content));
  }
}

// The size of a chunk-size line: hexadecimal digits (white space before them
// allowed), then nothing, white space or ";" and extensions.
std::optional<std::size_t> chunkSize(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::size_t start = pos;
  std::size_t size = 0;
  while (pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos]))) {
    char c = line[pos];
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    size = std::min<std::size_t>(wire::kMaxBodyBytes + 1, size * 16 + digit);
    ++pos;
  }
  if (pos == start) return std::nullopt;
  if (pos < line.size() && line[pos] != ';' && line[pos] != ' ' && line[pos] != '\t') {
    return std::nullopt;
  }
  return size;
}

// A chunked body; the trailer lines after the last chunk are appended to
// `headers`.
ReadResult<Text> readChunkedRequestBody(HttpStream& stream, Headers& headers) {
  Bytes body;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view sizeLine = stripLineEnd(*line);
    auto size = chunkSize(sizeLine);
    if (!size) {
      return ReadError::parse("receiveHTTP Invalid chunk-size line: " + fromWireBytes(sizeLine));
    }
    if (*size > wire::kMaxBodyBytes - body.size()) {
      return ReadError::parse("receiveHTTP chunked body larger than " +
                              std::to_string(wire::kMaxBodyBytes) + " bytes");
    }
    if (*size == 0) break;
    auto data = stream.readBlock(*size);
    if (!data) return data.error();
    body += *data;
    auto end = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!end) return end.error();
    if (!stripLineEnd(*end).empty()) {
      return ReadError::parse("receiveHTTP chunk data not followed by a line end");
    }
  }
  std::vector<Text> trailer;
  for (;;) {
    auto line = stream.readLine(wire::kMaxLineBytes, kReceive);
    if (!line) return line.error();
    std::string_view content = stripLineEnd(*line);
    if (content.empty()) break;
    if (trailer.size() >= wire::kMaxHeadLines) {
      return ReadError::parse("receiveHTTP more than " + std::to_string(wire::kMaxHeadLines) +
                              " trailer lines");
    }
    trailer.push_back(fromWireBytes(content));
  }
  for (auto& entry : parseHeaderLines(trailer)) headers.push_back(std::move(entry));
  return wireText(std::move(body));
}

ReadResult<Text> readRequestBody(HttpStream& stream, Headers& headers) {
  if (auto coding = findHeader(headers, "Transfer-Encoding")) {
    if (lowerAscii(trimSpace(*coding)) == "chunked") return readChunkedRequestBody(stream, headers);
    return ReadError::parse("receiveHTTP Unknown Transfer-Encoding");
  }
  auto lengthValue = findHeader(headers, "Content-Length");
  if (!lengthValue) return Text();
  auto length = leadingInteger(*lengthValue);
  if (!length || *length < 0) {
    return ReadError::parse("unrecognized Content-Length value " + *lengthValue);
  }
  if (static_cast<unsigned long long>(*length) > wire::kMaxBodyBytes) {
    return ReadError::parse("receiveHTTP Content-Length larger than " +
                            std::to_string(wire::kMaxBodyBytes) + ": " + *lengthValue);
  }
  auto body = stream.readBlock(static_cast<std::size_t>(*length));
  if (!body) return body.error();
  return wireText(std::move(*body));
}

}  // namespace

ReadResult<HttpRequest> parseRequestHead(const std::vector<Text>& lines) {
  if (lines.empty() || lines[0].empty()) return ReadError::closed();
  const Text& requestLine = lines[0];
  auto failure = [&requestLine] {
    return ReadError::parse("parseRequestHead Request command line parse failure: " +
                            requestLine);
  };
  std::vector<std::string_view> words = splitWords(requestLine);
  if (words.size() < 2) return failure();

  Text uriText;
  uriText.reserve(words[1].size());
  for (char c : words[1]) {
    if (c == '[') {
      uriText += "%5B";
    } else if (c == ']') {
      uriText += "%5D";
    } else {
      uriText += c;
    }
  }
  auto uri = Uri::tryParse(uriText);
  if (!uri) return failure();

  HttpRequest request;
  request.uri = std::move(*uri);
  request.method = methodFromWord(words[0]);
  if (request.method == Method::Custom) request.customMethod = Text(words[0]);
  request.headers = parseHeaderLines(std::vector<Text>(lines.begin() + 1, lines.end()));
  if (words.size() >= 3 && words[2] != "HTTP/1.1") {
    request.headers.insert(request.headers.begin(), {"X-HTTP-Version", Text(words[2])});
  }
  return request;
}

ReadResult<HttpRequest> receiveHTTP(HttpStream& stream) {
  auto lines = readRequestHead(stream);
  if (!lines) return lines.error();
  auto request = parseRequestHead(*lines);
  if (!request) return request.error();
  auto body = readRequestBody(stream, request->headers);
  if (!body) return body.error();
  request->body = std::move(*body);
  return request;
}

void writeResponse(HttpStream& stream, const HttpResponse& response) {
  char status[16];
  std::snprintf(status, sizeof status, "%03d", response.code < 0 ? 0 : response.code % 1000);
  Text head = "HTTP/1.1 ";
  head += status;
  head += ' ';
  head += response.reason;
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  Bytes headScratch, bodyScratch;
  stream.writeMessage({wireView(head, headScratch), wireView(response.body, bodyScratch)});
}

void closeConnection(HttpStream& stream) {
  stream.flush();
  stream.close();
}

}  // namespace zv
