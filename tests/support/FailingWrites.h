// FailingWrites.h: makes the table library fail a plug-in's writes of one
// entry, as memory exhaustion while a value is stored would, for tests of
// what the plug-in does when a call into the library throws.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace testing_support {

// While it lives, every local write (SetEntryTypeValue, SetEntryTypeValues,
// SetEntryTypeValueIf) of `key` in the default instance throws
// std::runtime_error(what) on the writer's thread before anything is stored;
// other entries are written as usual. It holds the library's one test hook
// (zelto/testing.h), so only one may live at a time.
class FailingWrites {
 public:
  explicit FailingWrites(const std::string& key, std::string what = "injected failure");
  ~FailingWrites();
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  // How many writes failed so far.
  int Count() const { return m_count->load(); }

 private:
  // Shared with the hook, which may still run on another thread while the
  // destructor removes it.
  std::shared_ptr<std::atomic<int>> m_count = std::make_shared<std::atomic<int>>(0);
};

}  // namespace testing_support
