// The reply builders. Every reply of the proxy is built here, so the header
// lines a browser sees are fixed in one place.
#include "ZorvaneServer/Responses.h"

#include <utility>

namespace zv {

namespace {

// Each builder pairs a status code with a header list and passes both to mkResponse, which moves
// them and the body into the reply; no state is kept between calls.
const char* const kHtmlType = "text/html; charset=UTF-8";
const char* const kPlainType = "text/plain; charset=UTF-8";

// Works on a copy and appends without looking for duplicates, so a Content-Type among the extra
// headers stays and a second one follows it.
Headers withPageDefaults(const Headers& extraHeaders) {
  Headers headers = extraHeaders;
  headers.emplace_back("Content-Type", kHtmlType);
  headers.emplace_back("Cache-Control", "no-cache");
  return headers;
}

Headers plainTextHeaders() {
  return {{"Content-Type", kPlainType}, {"Cache-Control", "no-cache"}};
}

}  // namespace

HttpResponse mkResponse(int code, Headers headers, Text body) {
  HttpResponse response;
  response.code = code;
  response.reason.clear();
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

HttpResponse makeResponse(Text body, const Uri&, const Headers& extraHeaders) {
  return mkResponse(200, withPageDefaults(extraHeaders), std::move(body));
}

HttpResponse makeRawResponse(Text body, const Uri&, Headers headers) {
  return mkResponse(200, std::move(headers), std::move(body));
}

HttpResponse makeRedirect(Text body, const Uri&, const Headers& extraHeaders) {
  return mkResponse(302, withPageDefaults(extraHeaders), std::move(body));
}

HttpResponse failureResponse(const std::exception& failure) {
  return mkResponse(500, plainTextHeaders(), "Error:\n\n" + describeException(failure));
}

// Rethrowing is how the held value's type is recovered. The pointer must not be null, since
// rethrowing a null one is undefined.
HttpResponse failureResponse(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Picks the std::exception overload, so this is no recursion.
    return failureResponse(e);
  } catch (...) {
    // Reached by thrown values outside std::exception, such as an int, which have no text to
    // describe.
    return mkResponse(500, plainTextHeaders(), "Error:\n\nunknown failure");
  }
}

HttpResponse stillLoadingResponse() {
  return mkResponse(503, plainTextHeaders(), kStillLoadingText);
}

}  // namespace zv
