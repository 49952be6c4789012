/*
 * Checks a template in stages: arguments, reading and parsing, then creating and preparing its
 * builds. The early stages end the run at their first error, while creating and preparing collect
 * theirs in one list, so a single run can report problems in several builds. No build is ever run.
 */
#include "command/validate/validate.h"

#include "base/log.h"
#include "cli/flags.h"
#include "command/common/template_file.h"

namespace validate {

std::string Command::Help() {
  return "Usage: vardex validate TEMPLATE\n"
         "\n"
         "  Checks the template is valid by parsing the template and also\n"
         "  checking the configuration with the various builders, provisioners, etc.\n"
         "\n"
         "  If it is not valid, the errors will be shown and the command will exit\n"
         "  with a non-zero exit status. If it is valid, it will exit with a zero\n"
         "  exit status.\n"
         "\n"
         "Options:\n"
         "\n"
         "  -syntax-only        Only check syntax. Do not verify config of the template.";
}

std::string Command::Synopsis() { return "check that a template is valid"; }

int Command::Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) {
  bool cfg_syntax_only = false;
  cli::FlagSet flags("validate");
  flags.Usage = [&] { env->Ui()->Say(Help()); };
  flags.Bool("syntax-only", &cfg_syntax_only, "check syntax only");
  if (flags.Parse(args)) return 1;
  if (flags.Args().size() != 1) {
    flags.Usage();
    return 1;
  }

  auto [tpl, tpl_err] = command::ReadAndParseTemplate(*env, flags.Args()[0]);
  // Silent on purpose: ReadAndParseTemplate has already put the error on the Ui.
  if (tpl_err) return 1;
  // Returns before any component lookup, so a template naming an unknown builder type still passes
  // here.
  if (cfg_syntax_only) {
    env->Ui()->Say("Syntax-only check passed. Everything looks okay.");
    return 0;
  }

  vardex::ComponentFinder components = command::EnvironmentFinder(env);
  std::vector<std::shared_ptr<vardex::Build>> builds;
  std::vector<std::string> errs;
  for (const auto& name : tpl->BuildNames()) {
    base::Logf("Creating build from template for: {}", name);
    auto [b, err] = tpl->Build(name, components);
    if (err) {
      errs.push_back(fmt::format("Build '{}': {}", name, err->Error()));
    } else {
      // Only builds that could be created go on to Prepare. With a of unknown type and b badly
      // configured, the list holds a's creation error, then b's preparation error.
      builds.push_back(b);
    }
  }
  for (const auto& b : builds) {
    base::Logf("Preparing build: {}", b->Name());
    if (auto err = b->Prepare())
      errs.push_back(fmt::format("Errors validating build '{}'. {}", b->Name(), err->Error()));
  }

  if (!errs.empty()) {
    env->Ui()->Error("Template validation failed. Errors are shown below.\n");
    for (size_t i = 0; i < errs.size(); ++i) {
      // Blank lines go between errors only: two errors print as first, blank, second.
      if (i) env->Ui()->Error("");
      env->Ui()->Error(errs[i]);
    }
    return 1;
  }
  env->Ui()->Say("Template validated successfully.");
  return 0;
}

}  // namespace validate
