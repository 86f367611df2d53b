// Private to the wire layer: small text helpers of its parsers.
#pragma once

#include <string_view>

#include "GrV/HttpLowlevel.h"

namespace zv::wire_detail {

// Removes a trailing line feed and then a trailing carriage return.
std::string_view stripLineEnd(std::string_view line);
// Removes surrounding spaces, tabs, carriage returns and line feeds.
std::string_view trimSpace(std::string_view text);

// Socket bytes as program text (fromWireBytes), taking the buffer over when
// every byte is ASCII, so a page body is not copied on its way in.
Text wireText(Bytes&& bytes);
// Program text as socket bytes (toWireBytes): a view of the text itself when it
// is ASCII, else of its conversion, kept in `scratch`. The view lives as long
// as both.
std::string_view wireView(const Text& text, Bytes& scratch);

}  // namespace zv::wire_detail
