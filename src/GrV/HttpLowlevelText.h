// Private to the wire layer: small text helpers of its parsers.
#pragma once

#include <string_view>

#include "GrV/HttpLowlevel.h"

namespace zv::wire_detail {

// Removes a trailing line feed and then a trailing carriage return.
std::string_view stripLineEnd(std::string_view line);
// Removes surrounding spaces, tabs, carriage returns and line feeds.
std::string_view trimSpace(std::string_view text);

}  // namespace zv::wire_detail
