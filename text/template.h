// Text templates: literal text with double-brace actions, filled from a data
// record given as a map value whose keys are the field names.
//
//   {{.Field}}                     the field of the current data
//   {{range $k, $v := .Map}}...{{end}}
//                                  the body once per entry of a map, in sorted
//                                  key order; inside, {{$k}} and {{$v}} are the
//                                  key and the value, and the value is also the
//                                  current data (so {{.Field}} reads a field
//                                  of it)
//
// White space around the words of an action is free ("{{ .Name }}"). Values
// print as: text raw, numbers as integers when integral (8080, not 8080.0),
// booleans as true or false, null as nothing, lists and maps as JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace text {

class Template {
 public:
  // An empty template: it renders nothing.
  Template() = default;

  // Parses source. A syntax error reads
  //   template: NAME:LINE: what went wrong
  static vardex::Result<Template> Parse(std::string name, std::string_view source);

  // Renders the template with data. An execution error reads
  //   template: NAME:LINE:COL: executing "NAME" at <.Field>: what went wrong
  // and comes together with the text rendered before the failing action,
  // for callers that keep going with it.
  vardex::Result<std::string> Execute(const vardex::Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  struct Tree;
  std::string name_;
  std::shared_ptr<const Tree> tree_;
};

// Parses and executes in one go; the error is the parser's or the execution's.
vardex::Result<std::string> Render(std::string name, std::string_view source, const vardex::Value& data);

}  // namespace text
