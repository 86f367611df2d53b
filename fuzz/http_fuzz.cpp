// Feeds arbitrary bytes to the wire readers: as a browser's request stream
// (every request it holds, read one after another) and as a server's answer
// stream. Neither may crash, hang or throw anything but its documented errors.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "GrV/HttpLowlevel.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(reinterpret_cast<const char*>(data), size);

  // Browser side: receiveHTTP never throws; read until the stream gives an error.
  {
    auto stream = HttpStream::fromBytes(input);
    for (int i = 0; i < 64; ++i) {
      auto request = receiveHTTP(*stream);
      if (!request) {
        (void)printReadError(request.error());
        break;
      }
      (void)requestHeadText(*request);
    }
  }

  // The head parser alone, on the input's lines.
  {
    std::vector<Text> lines;
    std::string line;
    for (char c : input) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    lines.push_back(line);
    (void)parseRequestHead(lines);
  }

  // Server side: a GET and a HEAD request's answers. Stream failures are raised
  // as ReadErrorException; nothing else may escape.
  for (Method method : {Method::Get, Method::Head}) {
    auto stream = HttpStream::fromBytes(input);
    HttpRequest request;
    request.method = method;
    try {
      for (int i = 0; i < 16; ++i) {
        auto response = switchResponse(*stream, true, readResponseHead(*stream), request);
        if (!response) break;
      }
    } catch (const ReadErrorException&) {
    }
  }
  return 0;
}
