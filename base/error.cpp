/*
 * Joins the texts of several errors under a line that counts them, one starred entry per error.
 */
#include "base/error.h"

namespace vardex {

std::string MultiError::Error() const {
  std::string lines;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) lines += '\n';
    lines += "* " + ErrorText(Errors[i]);
  }
  return fmt::format("{} error(s) occurred:\n\n{}", Errors.size(), lines);
}

}  // namespace vardex
