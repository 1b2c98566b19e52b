// The error popups of a program's in-process tests, recorded instead of
// shown: install RecordPopup with set_error_popup, read Messages() and count
// the messages of one id. Include as "support/popup_record.h".
#pragma once

#include <string>
#include <vector>

namespace qv_test {

inline std::vector<std::string>& Messages() {
  static std::vector<std::string> m;
  return m;
}

// The popup function: records the text and answers as the first button.
inline int RecordPopup(const char*, const char* text, int) {
  Messages().push_back(text ? text : "");
  return 1;
}

// Messages whose text holds `id` between blanks.
inline int CountMessages(const std::string& id) {
  int n = 0;
  for (const auto& m : Messages())
    if (m.find(" " + id + " ") != std::string::npos) ++n;
  return n;
}

}  // namespace qv_test
