// An EC2 answer that is not a success: the first line is its status line
// (read as the HTTP client reads it), the rest its body, made into the
// error the client returns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ec2/client.h"
#include "httpc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
  std::string_view body = in.substr(line.size());

  httpc::Answer answer;
  httpc::ReadStatusLine(line, answer);
  int status = 0;
  for (char c : answer.status_text.substr(0, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
  std::string status_text = answer.status_text.empty() ? std::to_string(status) : answer.status_text;
  auto err = ec2::BuildError(status, status_text, body);
  if (err->StatusCode != status || err->Message.empty()) __builtin_trap();
  vardex::Error as_error = err;
  if (!ec2::AsApiError(as_error) || err->Error().empty()) __builtin_trap();
  return 0;
}
