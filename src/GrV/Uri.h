// URI references (RFC 3986): parsing, resolution against a base, and access to
// their parts. A Uri always holds a valid reference in its normal text form.
#pragma once

#include <optional>
#include <string>

namespace zv {

using Text = std::string;

class Uri {
 public:
  // The empty relative reference.
  Uri() = default;

  // Parses an absolute or relative reference; throws std::invalid_argument
  // when the text is no URI reference.
  static Uri parse(const Text& text);
  // Like parse, absent instead of throwing.
  static std::optional<Uri> tryParse(const Text& text);

  // Resolves `reference` against this (absolute) base, as a browser would.
  Uri resolve(const Uri& reference) const;

  const Text& str() const { return text_; }
  bool isAbsolute() const;
  Text scheme() const;     // without ":"; empty when relative
  Text host() const;       // empty when there is no authority
  std::optional<int> port() const;  // absent when the URI names none
  Text path() const;       // as written, percent escapes kept
  Text query() const;      // with its leading "?", or empty when there is none
  Text fragment() const;   // with its leading "#", or empty
  // Path and query only: what goes on an HTTP request line ("/" when the path is empty).
  Text pathAndQuery() const;

  bool operator==(const Uri& other) const { return text_ == other.text_; }

 private:
  explicit Uri(Text text) : text_(std::move(text)) {}
  Text text_;
};

}  // namespace zv
