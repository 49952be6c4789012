// Configuration pieces both ISO builders check alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace common {

// The iso_url check: appends its problem to errs; when errs is still empty
// afterwards (no earlier check failed either), url becomes its rendered
// form: the scheme in lower case, "file" filled in, a relative path made
// absolute.
void CheckISOUrl(std::string& url, std::vector<vardex::Error>& errs);

// The first four checks of both ISO builders, in this order: the HTTP port
// range, iso_md5 (then lower-cased), iso_url (CheckISOUrl) and the output
// directory, which must not exist (not even as a dangling link).
void CheckISOBasics(uint64_t http_port_min, uint64_t http_port_max, std::string& iso_md5, std::string& iso_url,
                    const std::string& output_dir, std::vector<vardex::Error>& errs);

}  // namespace common
