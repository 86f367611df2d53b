// The game's action-bar storage for tests: the fetch answers the stored
// document, a "set" post replaces it with its "bar" field. Copies of the
// handler share one store, so a test can look at what was posted.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "GrV/UtilTypes.h"
#include "support/FakeGameServer.h"

namespace zv::test {

class ActionBarStore {
 public:
  explicit ActionBarStore(Text document = "{}") : shared_(std::make_shared<Shared>()) {
    shared_->document = std::move(document);
  }

  FakeHandler handler() const {
    return [shared = shared_](const FakeRequest& request) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (request.method == "POST") {
        FormPairs form = request.form();
        shared->posts.push_back(form);
        for (const auto& [name, value] : form) {
          if (name == "bar") shared->document = value;
        }
        return FakeAnswer::page("{}");
      }
      ++shared->fetches;
      return FakeAnswer::page(shared->document);
    };
  }

  Text document() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->document;
  }
  void setDocument(Text document) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->document = std::move(document);
  }
  std::vector<FormPairs> posts() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->posts;
  }
  int fetches() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->fetches;
  }

 private:
  struct Shared {
    std::mutex mutex;
    Text document;
    std::vector<FormPairs> posts;
    int fetches = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zv::test
