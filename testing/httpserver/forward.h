// Declarations for the headers of the HTTPS stand-ins, which keep
// cpp-httplib out of what their users compile.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vtest {
class TlsStandInServer;
}  // namespace vtest
