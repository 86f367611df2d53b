// The builders of every reply the proxy gives a browser. Replies carry a
// status line with an empty reason, exactly the header lines listed here and
// no length header: the body ends when the connection is closed.
#pragma once

#include <exception>

#include "GrV/HttpLowlevel.h"

namespace zv {

// The body of the still-loading reply.
inline constexpr const char* kStillLoadingText =
    "Error: Zorvane is still loading data files. Try again in a minute.";

// Status `code`, the given header lines in their order, the body. No side effects.
HttpResponse mkResponse(int code, Headers headers, Text body);

// 200 with the extra headers, then "Content-Type: text/html; charset=UTF-8" and
// "Cache-Control: no-cache". The URI has no influence on the reply.
HttpResponse makeResponse(Text body, const Uri& uri, const Headers& extraHeaders);

// 200 with exactly the given headers (the chat replies pass none).
HttpResponse makeRawResponse(Text body, const Uri& uri, Headers headers);

// 302 with the extra headers, then the same two defaults as makeResponse.
HttpResponse makeRedirect(Text body, const Uri& uri, const Headers& extraHeaders);

// 500, "Content-Type: text/plain; charset=UTF-8", "Cache-Control: no-cache",
// body "Error:" + two line feeds + the failure's text (describeException).
HttpResponse failureResponse(const std::exception& failure);
// The same for a failure held as an exception pointer (any thrown value).
HttpResponse failureResponse(const std::exception_ptr& failure);

// 503 with the plain-text headers of the failure reply and kStillLoadingText.
HttpResponse stillLoadingResponse();

}  // namespace zv
