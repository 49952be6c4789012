/*
 * Turns template text into a Template, and one named builder entry of it into a build. Reading the
 * known top-level keys comes first and stops at the first wrong form; ParseTemplate then decodes
 * the entries one by one and collects their problems, so a user sees them together.
 * Template::Build later resolves component types through the finder's lookups and hands the
 * results to a coreBuild, together with the rawConfig values that ParseTemplate stored.
 */
#include "vardex/template.h"

#include <utility>

#include "base/thread.h"
#include "vardex/build.h"

namespace vardex {
namespace {

// The template's top-level keys as the JSON reader sees them.
struct rawTemplate {
  // Builders and Provisioners hold only objects and nulls once read; PostProcessors takes elements
  // of any form, and a bad one becomes a collected problem in parsePostProvisioner rather than the
  // end of the parse.
  std::vector<Value> Builders;
  std::map<std::string, std::vector<std::string>> Hooks;
  std::vector<Value> Provisioners;
  std::vector<Value> PostProcessors;
};

// Simple case folding for the letters that can occur in the known keys: ASCII
// plus the long s and the Kelvin sign, which fold to 's' and 'k'.
std::string Fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // substr shortens its result at the end of the key, so a cut-off sequence there does not match
    // and its bytes are copied as they are. For a match, i moves over the extra bytes: the six
    // bytes of "hook\xC5\xBF" fold to "hooks".
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Finds a top-level key exactly, else ignoring case (first in sorted order).
const Value* FindKey(const Value& root, std::string_view key, std::string* found) {
  // The result points into root, so it lives only as long as root does. An exact match wins: with
  // both "Hooks" and "hooks" present, "hooks" is read and the other ignored. With only "HOOKS" and
  // "Hooks", the uppercase one is taken.
  if (auto it = root.find(key); it != root.end()) {
    *found = std::string(key);
    return &*it;
  }
  std::string folded = Fold(key);
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (Fold(it.key()) == folded) {
      *found = it.key();
      return &*it;
    }
  }
  return nullptr;
}

// Reads one list of entries. An absent or null key leaves *out as it was, and so does an error,
// because the copy is made after the last element has passed.
Error ReadObjectList(const Value& root, std::string_view key, std::vector<Value>* out) {
  std::string name;
  const Value* v = FindKey(root, key, &name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return Errorf("key '{}' must hold a list of objects, not {}", name, v->type_name());
  for (size_t i = 0; i < v->size(); ++i) {
    const Value& el = (*v)[i];
    // A null element passes here and is decoded like the others: {"builders":[null]} ends as the
    // collected problem "builder 1: missing 'type'".
    if (!el.is_object() && !el.is_null())
      return Errorf("element {} of '{}' must be an object, not {}", i + 1, name, el.type_name());
  }
  *out = v->get<std::vector<Value>>();
  return nullptr;
}

Error ReadHooks(const Value& root, std::map<std::string, std::vector<std::string>>* out) {
  std::string name;
  const Value* v = FindKey(root, "hooks", &name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return Errorf("key '{}' must hold an object of lists of texts, not {}", name, v->type_name());
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The list is made before the null test, so an event holding null stays in the map with no
    // hooks.
    std::vector<std::string>& list = (*out)[it.key()];
    const Value& hooks = it.value();
    if (hooks.is_null()) continue;
    if (!hooks.is_array())
      return Errorf("hook event '{}' must hold a list of texts, not {}", it.key(), hooks.type_name());
    for (size_t i = 0; i < hooks.size(); ++i) {
      const Value& el = hooks[i];
      if (el.is_null()) {
        list.emplace_back();  // as the reader leaves a text that is null
      } else if (el.is_string()) {
        list.push_back(el.get<std::string>());
      } else {
        return Errorf("element {} of hook event '{}' must be a text, not {}", i + 1, it.key(), el.type_name());
      }
    }
  }
  return nullptr;
}

// The JSON reader: a wrong form under a known key is its one error.
Error ReadRawTemplate(const Value& root, rawTemplate* raw) {
  if (root.is_null()) return nullptr;
  // This must come before the key searches, since FindKey asks the iterators for keys, which only
  // an object has.
  if (!root.is_object()) return Errorf("a template must be a JSON object, not {}", root.type_name());
  if (auto err = ReadObjectList(root, "builders", &raw->Builders)) return err;
  if (auto err = ReadHooks(root, &raw->Hooks)) return err;
  if (auto err = ReadObjectList(root, "provisioners", &raw->Provisioners)) return err;
  std::string name;
  if (const Value* v = FindKey(root, "post-processors", &name); v && !v->is_null()) {
    if (!v->is_array()) return Errorf("key '{}' must hold a list, not {}", name, v->type_name());
    raw->PostProcessors = v->get<std::vector<Value>>();
  }
  return nullptr;
}

// Adds one problem per text of a decoder error.
template <typename Format>
void AddDecodeProblems(std::vector<Error>& problems, const Error& err, Format format) {
  // err must not be null. The flag given to format tells whether the text came from an aggregate;
  // only the post-processor messages differ by it.
  if (auto agg = std::dynamic_pointer_cast<const confbind::Error>(err)) {
    for (const auto& text : agg->Errors) problems.push_back(format(text, true));
  } else {
    problems.push_back(format(err->Error(), false));
  }
}

// Gives the short form of a post-processor the shape of the long one: "x" becomes {"type":"x"}, so
// both are decoded and kept as rawConfig in the same way.
Value TypeOnly(const Value& text) {
  Value member = Value::object();
  member["type"] = text;
  return member;
}

// Splits one element of "post-processors" into its member objects.
std::pair<std::vector<Value>, std::vector<Error>> parsePostProvisioner(size_t position, const Value& element) {
  std::vector<Value> members;
  std::vector<Error> problems;
  if (element.is_object()) {
    members.push_back(element);
  } else if (element.is_string()) {
    members.push_back(TypeOnly(element));
  } else if (element.is_array()) {
    // A bad member does not end the loop, so each one is reported. An empty array gives neither
    // members nor problems, which is a valid empty chain.
    for (size_t j = 0; j < element.size(); ++j) {
      const Value& m = element[j];
      if (m.is_object()) {
        members.push_back(m);
      } else if (m.is_string()) {
        members.push_back(TypeOnly(m));
      } else if (m.is_array()) {
        problems.push_back(
            Errorf("Post-processor {}.{}: sequences not allowed to be nested in sequences", position + 1, j + 1));
      } else {
        problems.push_back(Errorf("Post-processor {}.{} is in a bad format.", position + 1, j + 1));
      }
    }
  } else {
    problems.push_back(Errorf("Post-processor {} is in a bad format.", position + 1));
  }
  // A chain is taken whole or not at all: ["b", 3] yields one problem and no members, although "b"
  // alone would be fine.
  if (!problems.empty()) members.clear();
  return {std::move(members), std::move(problems)};
}

}  // namespace

Result<std::shared_ptr<Template>> ParseTemplate(std::string_view data) {
  auto [root, err] = ParseValue(data);
  if (err) return {nullptr, err};
  rawTemplate raw;
  if (auto rerr = ReadRawTemplate(root, &raw)) return {nullptr, rerr};

  auto t = std::make_shared<Template>();
  t->Hooks = raw.Hooks;
  // Sized up front so that index i stays the position in the JSON; a rejected element leaves an
  // empty chain or an incomplete entry in its place.
  t->PostProcessors.resize(raw.PostProcessors.size());
  t->Provisioners.resize(raw.Provisioners.size());
  std::vector<Error> problems;

  for (size_t i = 0; i < raw.Builders.size(); ++i) {
    const Value& entry = raw.Builders[i];
    rawBuilderConfig cfg;
    if (auto derr = confbind::Decode(entry, &cfg)) {
      AddDecodeProblems(problems, derr,
                        [&](const std::string& text, bool) { return Errorf("builder {}: {}", i + 1, text); });
      continue;
    }
    if (cfg.Type.empty()) {
      problems.push_back(Errorf("builder {}: missing 'type'", i + 1));
      continue;
    }
    // The name falls back to the type before the duplicate test, so two unnamed builders of type
    // "a" collide, as does a third one named "a". The first entry stays.
    if (cfg.Name.empty()) cfg.Name = cfg.Type;
    if (t->Builders.count(cfg.Name)) {
      problems.push_back(Errorf("builder with name '{}' already exists", cfg.Name));
      continue;
    }
    // The entry is kept as the user wrote it, so a name taken from the type does not appear in it.
    cfg.rawConfig = entry;
    std::string name = cfg.Name;
    t->Builders.emplace(std::move(name), std::move(cfg));
  }

  for (size_t i = 0; i < raw.PostProcessors.size(); ++i) {
    auto [members, perrs] = parsePostProvisioner(i, raw.PostProcessors[i]);
    if (!perrs.empty()) {
      problems.insert(problems.end(), perrs.begin(), perrs.end());
      continue;
    }
    auto& chain = t->PostProcessors[i];
    chain.resize(members.size());
    for (size_t j = 0; j < members.size(); ++j) {
      auto& cfg = chain[j];
      // Decoding writes straight into the chain, so after a failure the member remains there
      // without its rawConfig.
      if (auto derr = confbind::Decode(members[j], &cfg)) {
        AddDecodeProblems(problems, derr, [&](const std::string& text, bool aggregate) {
          return aggregate ? Errorf("Post-processor #{}.{}: {}", i + 1, j + 1, text)
                           : Errorf("Post-processor {}.{}: {}", i + 1, j + 1, text);
        });
        continue;
      }
      if (cfg.Type.empty()) {
        problems.push_back(Errorf("Post-processor {}.{}: missing 'type'", i + 1, j + 1));
        continue;
      }
      cfg.rawConfig = members[j];
    }
  }

  for (size_t i = 0; i < raw.Provisioners.size(); ++i) {
    const Value& entry = raw.Provisioners[i];
    auto& cfg = t->Provisioners[i];
    if (auto derr = confbind::Decode(entry, &cfg)) {
      AddDecodeProblems(problems, derr,
                        [&](const std::string& text, bool) { return Errorf("provisioner {}: {}", i + 1, text); });
      continue;
    }
    if (cfg.Type.empty()) {
      problems.push_back(Errorf("provisioner {}: missing 'type'", i + 1));
      continue;
    }
    cfg.rawConfig = entry;
  }

  if (!problems.empty()) return {std::move(t), std::make_shared<MultiError>(std::move(problems))};
  return {std::move(t), nullptr};
}

std::vector<std::string> Template::BuildNames() const {
  std::vector<std::string> names;
  names.reserve(Builders.size());
  for (const auto& [name, cfg] : Builders) names.push_back(name);
  return names;
}

Result<std::shared_ptr<vardex::Build>> Template::Build(const std::string& name,
                                                       const ComponentFinder& components) const {
  auto entry = Builders.find(name);
  // An unknown name returns before the lookups are tested, so it is an error and not fatal.
  if (entry == Builders.end()) return {nullptr, Errorf("No such build found in template: {}", name)};
  const rawBuilderConfig& builderConfig = entry->second;

  if (!components.Builder) base::Fatal("no builder function");
  if (!Provisioners.empty() && !components.Provisioner) base::Fatal("no provisioner function");
  // An event with an empty list, such as {"e":[]}, needs no hook lookup; empty chains are treated
  // likewise below. These tests run before the first lookup, so a misuse stops the process before
  // any component is asked for.
  bool hasHooks = false;
  for (const auto& [event, types] : Hooks) hasHooks = hasHooks || !types.empty();
  if (hasHooks && !components.Hook) base::Fatal("no hook function");
  bool hasPostProcessors = false;
  for (const auto& chain : PostProcessors) hasPostProcessors = hasPostProcessors || !chain.empty();
  if (hasPostProcessors && !components.PostProcessor) base::Fatal("no post-processor function");

  auto [builder, berr] = components.Builder(builderConfig.Type);
  // A lookup can fail in two ways: its own error is passed on unchanged, while a null component
  // without an error becomes a "not found" error here. The lookups below follow the same pattern,
  // and the first failure ends the assembly.
  if (berr) return {nullptr, berr};
  if (!builder) return {nullptr, Errorf("Builder type not found: {}", builderConfig.Type)};

  HookMap hooks;
  for (const auto& [event, types] : Hooks) {
    auto& list = hooks[event];
    for (const auto& type : types) {
      auto [hook, herr] = components.Hook(type);
      if (herr) return {nullptr, herr};
      if (!hook) return {nullptr, Errorf("Hook not found: {}", type)};
      list.push_back(std::move(hook));
    }
  }

  std::vector<PostProcessorChain> chains;
  chains.reserve(PostProcessors.size());
  for (const auto& rawChain : PostProcessors) {
    PostProcessorChain chain;
    for (const auto& member : rawChain) {
      auto [processor, perr] = components.PostProcessor(member.Type);
      if (perr) return {nullptr, perr};
      if (!processor) return {nullptr, Errorf("PostProcessor type not found: {}", member.Type)};
      chain.push_back({std::move(processor), member.Type, member.rawConfig, member.KeepInputArtifact});
    }
    // Empty chains are passed on too, so the chain count equals the number of elements under
    // "post-processors".
    chains.push_back(std::move(chain));
  }

  std::vector<coreBuildProvisioner> provisioners;
  provisioners.reserve(Provisioners.size());
  for (const auto& rawProvisioner : Provisioners) {
    auto [provisioner, perr] = components.Provisioner(rawProvisioner.Type);
    if (perr) return {nullptr, perr};
    if (!provisioner) return {nullptr, Errorf("Provisioner type not found: {}", rawProvisioner.Type)};
    // The whole entry comes first and the override for this build second. For an unnamed builder
    // the override key is its type, since that is its name.
    std::vector<Value> config{rawProvisioner.rawConfig};
    // An override that is null counts as absent.
    if (auto o = rawProvisioner.Override.find(name); o != rawProvisioner.Override.end() && !o->second.is_null())
      config.push_back(o->second);
    provisioners.push_back({std::move(provisioner), std::move(config)});
  }

  return {std::make_shared<coreBuild>(name, std::move(builder), builderConfig.rawConfig, builderConfig.Type,
                                      std::move(hooks), std::move(chains), std::move(provisioners)),
          nullptr};
}

}  // namespace vardex
