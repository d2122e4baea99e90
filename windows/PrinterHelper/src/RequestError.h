// The failure of one request, with its text for the answer.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::printer {

// Every failure the helper raises itself. The text is kept whole: it may hold a NUL where a
// request's member held one (a printer name, a label, an operation), which what() would end at.
class RequestError : public std::runtime_error {
 public:
  explicit RequestError(const std::string& text) : std::runtime_error(text), text_(text) {}
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace quorvel::printer
