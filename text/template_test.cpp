#include "text/template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

vardex::Value Data(const char* json) {
  auto [value, err] = vardex::ParseValue(json);
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  return value;
}

struct RenderCase {
  const char* what;
  std::string source;
  const char* data;
  std::string want;
};

const RenderCase kRenderCases[] = {
    {"vmx value with blanks inside the braces", "{{ .Name }}.vmxf", R"({"Name":"vardex"})", "vardex.vmxf"},
    {"boot command: literal angle brackets, integral number",
     "<esc><wait>linux ks=http://{{ .HTTPIP }}:{{ .HTTPPort }}/ks.cfg<enter>",
     R"({"HTTPIP":"10.0.2.2","HTTPPort":8080,"Name":"vm"})", "<esc><wait>linux ks=http://10.0.2.2:8080/ks.cfg<enter>"},
    {"execute command", "{{.Vars}} sh {{.Path}}", R"({"Vars":"A=1 B=2","Path":"/tmp/script.sh"})",
     "A=1 B=2 sh /tmp/script.sh"},
    {"execute command with no vars", "{{.Vars}} sh {{.Path}}", R"({"Vars":"","Path":"/tmp/s.sh"})", " sh /tmp/s.sh"},
    {"snapshot name", "vardex-{{.CreateTime}}", R"({"CreateTime":"1388000000"})", "vardex-1388000000"},
    {"box output path", "vardex_{{.Provider}}.box", R"({"ArtifactId":"VM","Provider":"virtualbox"})",
     "vardex_virtualbox.box"},
    {"two fields", "{{.Provider}}-{{.ArtifactId}}.box", R"({"ArtifactId":"VM","Provider":"virtualbox"})",
     "virtualbox-VM.box"},
    {"field used twice", "{{.Name}}/{{.Name}}", R"({"Name":"n"})", "n/n"},
    {"range over an empty map", "[{{range $k, $v := .M}}x{{end}}]", R"({"M":{}})", "[]"},
    {"range over null is empty", "[{{range $k, $v := .M}}x{{end}}]", R"({"M":null})", "[]"},
    {"brace-like literal text is kept", "a { b } c }} d {x} { {.Name} } {", R"({})",
     "a { b } c }} d {x} { {.Name} } {"},
    {"no actions, line ends and non-ASCII kept", "line\r\nµé\t\n", R"({})", "line\r\nµé\t\n"},
    {"white space of every kind inside an action", "<{{\t.Name\n}}>", R"({"Name":"x"})", "<x>"},
    {"numbers, booleans and null", "{{.I}} {{.N}} {{.F}} {{.Z}} {{.B}} [{{.Nil}}]",
     R"({"I":8080,"N":-3,"F":1.5,"Z":0,"B":true,"Nil":null})", "8080 -3 1.5 0 true []"},
    {"list and map print as JSON", "{{.L}} {{.M}}", R"({"L":[1,"a",2.5],"M":{"b":1,"a":"x"}})",
     R"([1,"a",2.5] {"a":"x","b":1})"},
    {"inside a range the value is the data", "{{range $k, $v := .M}}{{$k}}={{.X}};{{end}}",
     R"({"M":{"b":{"X":2},"a":{"X":1}}})", "a=1;b=2;"},
    {"nested ranges, inner variable shadows outer",
     "{{range $k, $v := .M}}{{range $k, $w := $v}}{{$k}}{{$w}}{{end}}/{{$k}} {{end}}",
     R"({"M":{"x":{"p":1,"q":2},"y":{"r":3}}})", "p1q2/x r3/y "},
    {"variables declared without blanks", "{{range $k,$v:=.M}}{{$k}}{{$v}}{{end}}", R"({"M":{"a":"1"}})", "a1"},
};

TEST(TemplateTest, Renders) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.what);
    auto [out, err] = text::Render("t", c.source, Data(c.data));
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TemplateTest, ParsedTemplateRendersManyTimes) {
  auto [tmpl, err] = text::Template::Parse("boot", "{{.Name}}!");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(tmpl.Name(), "boot");
  EXPECT_EQ(tmpl.Execute(Data(R"({"Name":"a"})")).value, "a!");
  EXPECT_EQ(tmpl.Execute(Data(R"({"Name":"b"})")).value, "b!");
  // A copy shares the parsed form.
  text::Template copy = tmpl;
  EXPECT_EQ(copy.Execute(Data(R"({"Name":"c"})")).value, "c!");
  EXPECT_EQ(text::Template().Execute(Data("{}")).value, "");
}

struct ErrorCase {
  std::string source;
  std::string want;
};

TEST(TemplateTest, ParseErrorsNameThePosition) {
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += "{{range $k, $v := .M}}";
  const ErrorCase cases[] = {
      {"vardex-{{.CreateTime", "template: t:1: unclosed action"},
      {"a\nb\n{{.X}\n", "template: t:3: unclosed action"},
      {"{{.A {{.B}}", "template: t:1: unclosed action"},
      {"x{{}}", "template: t:1: missing value in action"},
      {"{{  }}", "template: t:1: missing value in action"},
      {"ok\n{{ end }}", "template: t:2: unexpected {{end}}"},
      {"{{end .X}}", "template: t:1: unexpected \".X\" in action"},
      {"x\n{{range $k, $v := .M}}\n{{$k}}", "template: t:2: unexpected EOF: {{range}} has no {{end}}"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{range $k, $v := .M}}{{end}}\n{{$k}}", "template: t:2: undefined variable \"$k\""},
      {"{{range $k, $v := $k}}{{end}}", "template: t:1: undefined variable \"$k\""},
      {"{{.A .B}}", "template: t:1: unexpected \".B\" in action"},
      {"{{if .A}}x{{end}}", "template: t:1: unexpected \"if\" in action"},
      {"\n\n{{.Name | printf}}", "template: t:3: unexpected \"|\" in action"},
      {"{{.A.B}}", "template: t:1: unexpected \".A.B\" in action"},
      {"{{ . }}", "template: t:1: unexpected \".\" in action"},
      {"{{\"{{\"}}", "template: t:1: unclosed action"},
      {"{{range .M}}{{end}}", "template: t:1: range must read {{range $key, $value := .Field}}"},
      {"{{range $v := .M}}{{end}}", "template: t:1: range must read {{range $key, $value := .Field}}"},
      {"{{range $k, $v := .M .N}}{{end}}", "template: t:1: unexpected \".N\" in action"},
      {"{{range $k, $1v := .M}}{{end}}", "template: t:1: bad variable name \"$1v\""},
      {deep, "template: t:1: ranges nested more than 100 deep"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.source);
    auto [tmpl, err] = text::Template::Parse("t", c.source);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
    // Render reports the parser's error too, with no output.
    auto [out, render_err] = text::Render("t", c.source, Data("{}"));
    ASSERT_NE(render_err, nullptr);
    EXPECT_EQ(render_err->Error(), c.want);
    EXPECT_EQ(out, "");
  }
}

TEST(TemplateTest, ExecutionErrorsKeepTheTextBeforeThem) {
  struct Case {
    std::string source;
    const char* data;
    std::string want_error;
    std::string want_partial;
  };
  const Case cases[] = {
      {"ab{{.Missing}}cd", R"({"Name":"x"})", "template: t:1:5: executing \"t\" at <.Missing>: unknown field Missing",
       "ab"},
      {"a {{.Name}}\n  {{ .Foo }} z", R"({"Name":"x"})",
       "template: t:2:6: executing \"t\" at <.Foo>: unknown field Foo", "a x\n  "},
      {"{{.X}}", "{}", "template: t:1:3: executing \"t\" at <.X>: unknown field X", ""},
      {"{{.Name}}", R"("text")",
       "template: t:1:3: executing \"t\" at <.Name>: can't evaluate field Name: the data is a "
       "text, which has no fields",
       ""},
      {"{{.Name}}", "null",
       "template: t:1:3: executing \"t\" at <.Name>: can't evaluate field Name: the data is a "
       "null, which has no fields",
       ""},
      {"{{range $k, $v := .M}}[{{$k}}{{.X}}]{{end}}", R"({"M":{"a":"s"}})",
       "template: t:1:32: executing \"t\" at <.X>: can't evaluate field X: the data is a text, "
       "which has no fields",
       "[a"},
      {"{{range $k, $v := .M}}{{end}}", R"({"M":"s"})",
       "template: t:1:19: executing \"t\" at <.M>: range can't iterate over a text", ""},
      {"{{range $k, $v := .M}}{{end}}", R"({"M":[1,2]})",
       "template: t:1:19: executing \"t\" at <.M>: range can't iterate over a list", ""},
      {"{{ .Name }}", R"({"name":"lower case does not match"})",
       "template: t:1:4: executing \"t\" at <.Name>: unknown field Name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto [tmpl, parse_err] = text::Template::Parse("t", c.source);
    ASSERT_EQ(parse_err, nullptr) << parse_err->Error();
    auto [out, err] = tmpl.Execute(Data(c.data));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want_error);
    EXPECT_EQ(out, c.want_partial);
  }
}

}  // namespace
