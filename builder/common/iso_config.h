// Configuration pieces both ISO builders check alike, and the file list of
// their artifacts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace common {

// The iso_url check: appends its problem to errs; when errs is still empty
// afterwards (no earlier check failed either), url becomes its rendered
// form: the scheme in lower case, "file" filled in, a relative path made
// absolute.
void CheckISOUrl(std::string& url, std::vector<vardex::Error>& errs);

// The non-directory entries below dir, depth first, each directory's
// entries in lexical order, as dir joined with the relative path.
vardex::Result<std::vector<std::string>> ListFiles(const std::string& dir);

}  // namespace common
