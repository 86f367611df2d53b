// Game page requests through the context's page callbacks, with the check that
// the game answered with the page that was asked for.
#include "GrV/Page.h"

#include "GrV/Util.h"

namespace zv {

namespace {

std::pair<Text, Uri> processed(const Uri& uri, const Params& pairs, const RefType& ref) {
  ProcessResult result = ref.processPage(ref, uri, pairs);
  if (result.ok) return {std::move(result.text), std::move(result.uri)};
  return {"<pre>" + result.text + "</pre>", std::move(result.uri)};
}

// The body when the final page is the one asked for; else the login or
// maintenance page is NotLoggedInException, anything else a mismatch.
Text checkedBody(const Text& url, const Uri& asked, PageResult&& page) {
  Text finalPath = page.uri.path();
  if (asked.path() == finalPath) return std::move(page.body);
  if (finalPath == "/login.php" || finalPath == "/maint.php") throw NotLoggedInException();
  printLine("got uri: " + page.uri.str() + " when raw-getting " + url);
  throw UrlMismatchException(url, page.uri);
}

}  // namespace

std::pair<Text, Uri> getPage(const Text& url, const RefType& ref) {
  return processed(uriFromString(url), std::nullopt, ref);
}

std::pair<Text, Uri> postPage(const Text& url, const Params& pairs, const RefType& ref) {
  return processed(uriFromString(url), pairs, ref);
}

Text rawGet(const Text& url, const RefType& ref) {
  Uri asked = uriFromString(url);
  return checkedBody(url, asked, ref.retrievePage(ref, asked, std::nullopt));
}

Text rawGetDirect(const Text& url, const RefType& ref) { return rawGetDirectQueued(url, ref)(); }

std::function<Text()> rawGetDirectQueued(const Text& url, const RefType& ref) {
  Uri asked = uriFromString(url);
  WaitAction wait = ref.retrievePageQueued(ref, asked, std::nullopt);
  return [url, asked = std::move(asked), wait = std::move(wait)] {
    return checkedBody(url, asked, wait());
  };
}

Text rawPost(const Text& url, const FormPairs& pairs, const RefType& ref) {
  Uri asked = uriFromString(url);
  auto [text, finalUri] = processed(asked, pairs, ref);
  if (asked.path() == finalUri.path()) return std::move(text);
  printLine("got uri: " + finalUri.path() + " when posting " + asked.path());
  throw UrlMismatchException(url, finalUri);
}

}  // namespace zv
