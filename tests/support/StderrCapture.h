// StderrCapture.h: what the process writes on stderr meanwhile, from any
// thread, for tests of what a failure reports.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testing_support {

// Captures file descriptor 2 for its lifetime or until Text(). One at a
// time; not thread-safe itself (the writers may be on any thread).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() { Text(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns all that was written; later calls return
  // the same.
  const std::string& Text() {
    if (!m_text) m_text = ::testing::internal::GetCapturedStderr();
    return *m_text;
  }
  // How many times `part` stands in Text().
  size_t Count(const std::string& part) {
    const std::string& text = Text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::optional<std::string> m_text;
};

}  // namespace testing_support
