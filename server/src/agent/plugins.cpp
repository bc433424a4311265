/*
 * Turns the JSON of a provider definition into a typed one and back, looks up its commands by
 * operation name, and starts them through the helper launcher. Two constant tables pair each JSON
 * key with a command member, and the shared templates for reading, writing and finding walk them,
 * so the three cannot disagree about a key. A command found this way, or taken straight from its
 * member, goes to launch, which refuses an empty path or a PowerShell program before anything
 * starts. Nothing here keeps state between calls.
 */
#include "agent/plugins.h"

#include <cctype>
#include <cstddef>
#include <string_view>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/log.h"

namespace server::plugins {

namespace {

// One command of a definition and its JSON key. The tables below are the order in which
// the commands are written, and the names that find() answers to.
template <class Definition>
struct command_field {
  std::string_view key;
  command Definition::*member;
};

// A command added to the struct needs a row here too: without one it is not read, written or
// found, and nothing fails to compile.
constexpr command_field<directory_plugin> directory_commands[] = {
    {"create_user", &directory_plugin::create_user},
    {"delete_user", &directory_plugin::delete_user},
    {"lookup_users", &directory_plugin::lookup_users},
    {"lookup_groups", &directory_plugin::lookup_groups},
    {"lookup_user_by_name", &directory_plugin::lookup_user_by_name},
    {"authenticate_user", &directory_plugin::authenticate_user},
    {"authenticate_user_with_address", &directory_plugin::authenticate_user_with_address},
    {"authenticate_user_with_pin", &directory_plugin::authenticate_user_with_pin},
};

constexpr command_field<print_plugin> print_commands[] = {
    {"lookup_printers", &print_plugin::lookup_printers},
    {"lookup_printer", &print_plugin::lookup_printer},
    {"start_job", &print_plugin::start_job},
    {"cancel_job", &print_plugin::cancel_job},
};

// A definition comes from agent.conf or from another machine's service row: whatever its
// shape, it reads as a definition, and a value that is no object as an empty one.
template <class Definition, std::size_t N>
Definition read_definition(const kavrone::any& value, const command_field<Definition> (&fields)[N]) {
  Definition out;
  if (!value.is_object()) return out;
  out.name = text_of(value["name"]);
  out.working_directory = text_of(value["working_directory"]);
  for (const auto& field : fields) out.*field.member = command::from_any(value[field.key]);
  return out;
}

template <class Definition, std::size_t N>
kavrone::any write_definition(const Definition& d, const command_field<Definition> (&fields)[N]) {
  kavrone::any out = kavrone::any::object();
  // Room for the N commands plus the name and working directory: 10 keys for a directory
  // definition, 6 for a print one.
  out.reserve(N + 2);
  out["name"] = d.name;
  out["working_directory"] = d.working_directory;
  for (const auto& field : fields) out[field.key] = (d.*field.member).to_any();
  return out;
}

// The match is exact, case included. The result points into `d`, so it must not outlive it. An
// operation in the table whose program is not set still gives a non-null command with an empty
// path, so a null check alone does not show that the provider has it.
template <class Definition, std::size_t N>
const command* find_command(const Definition& d, const std::string& operation,
                            const command_field<Definition> (&fields)[N]) {
  for (const auto& field : fields) {
    if (field.key == operation) return &(d.*field.member);
  }
  return nullptr;
}

// Only `text` is lowered, so `suffix` must already be lower case. With "RUN.PS1" and ".ps1" the
// first three characters are dropped and ".PS1" is compared.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  // With equal sizes the suffix is the whole text.
  return text.size() == lower.size() && ends_with_ignoring_case(text, lower);
}

}  // namespace

std::string text_of(const kavrone::any& value) {
  switch (value.type()) {
    case kavrone::any::type_t::string:
    case kavrone::any::type_t::boolean:
    case kavrone::any::type_t::integer:
    case kavrone::any::type_t::real:
      // A real takes six decimals, without the locale's decimal comma.
      return value.to_string();
    default:
      // A blob would come out as base64, which no definition means as a program or argument.
      return std::string();
  }
}

// Arguments that are not an array give none. An element without a text form still becomes an empty
// argument, so the later ones keep their positions: ["-n", 2, null] reads as "-n", "2", "".
command command::from_any(const kavrone::any& value) {
  command out;
  out.path = text_of(value["path"]);
  const kavrone::any& args = value["args"];
  if (args.is_array()) {
    out.args.reserve(args.size());
    for (const auto& arg : args) out.args.push_back(text_of(arg));
  }
  return out;
}

kavrone::any command::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["path"] = path;
  // An empty vector still writes an array, so every command has the same shape.
  out["args"] = args;
  return out;
}

directory_plugin directory_plugin::from_any(const kavrone::any& value) {
  return read_definition(value, directory_commands);
}

kavrone::any directory_plugin::to_any() const { return write_definition(*this, directory_commands); }

const command* directory_plugin::find(const std::string& operation) const {
  return find_command(*this, operation, directory_commands);
}

// Creating and deleting users, and authentication with an address or a PIN, stay empty: find still
// answers to those names, but launching them ends with not_exist.
directory_plugin directory_plugin::system(const std::string& helper_program) {
  directory_plugin d;
  d.name = system_name;
  d.lookup_users = {helper_program, {"--lookup-system-users"}};
  d.lookup_groups = {helper_program, {"--lookup-system-groups"}};
  d.lookup_user_by_name = {helper_program, {"--lookup-system-user"}};
  d.authenticate_user = {helper_program, {"--authenticate-system-user"}};
  return d;
}

print_plugin print_plugin::from_any(const kavrone::any& value) { return read_definition(value, print_commands); }

kavrone::any print_plugin::to_any() const { return write_definition(*this, print_commands); }

const command* print_plugin::find(const std::string& operation) const {
  return find_command(*this, operation, print_commands);
}

print_plugin print_plugin::system(const std::string& helper_program) {
  print_plugin p;
  p.name = system_name;
  p.lookup_printers = {helper_program, {"--lookup-printers"}};
  p.lookup_printer = {helper_program, {"--lookup-printer"}};
  p.start_job = {helper_program, {"--start-system-job"}};
  p.cancel_job = {helper_program, {"--cancel-job"}};
  return p;
}

bool is_unsupported_program(const std::string& path) {
  // Definitions written for Windows name their programs with backslashes.
  const std::size_t slash = path.find_last_of("/\\");
  // Just the last path component counts: "C:\Tools\PwSh.EXE" leaves "PwSh.EXE", which matches,
  // while "/opt/pwsh/run" leaves "run", which does not.
  const std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  for (std::string_view powershell : {"powershell", "powershell.exe", "pwsh", "pwsh.exe"}) {
    if (equals_ignoring_case(base, powershell)) return true;
  }
  return ends_with_ignoring_case(path, ".ps1");
}

// On either refusal on_end runs before this function returns, so a caller must have its state
// ready before the call; on_value is then not called.
void launch(const command& c, const std::string& working_directory, const std::vector<std::string>& arguments,
            helper::input_source input, helper::value_callback on_value, helper::end_callback on_end) {
  if (c.path.empty()) {
    KLOG_ERROR("no path");
    if (on_end) on_end(static_cast<std::int32_t>(kavrone::error_t::not_exist));
    return;
  }
  if (is_unsupported_program(c.path)) {
    KLOG_ERROR("cannot run %: PowerShell is not available on this platform", c.path);
    if (on_end) on_end(static_cast<std::int32_t>(kavrone::error_t::not_configured));
    return;
  }
  std::vector<std::string> all;
  all.reserve(c.args.size() + arguments.size());
  // The definition's own arguments go first, since they can select the helper's task:
  // "--lookup-printer", then whatever the caller passes.
  all.insert(all.end(), c.args.begin(), c.args.end());
  all.insert(all.end(), arguments.begin(), arguments.end());
  helper::launch(c.path, all, {}, working_directory, std::move(input), std::move(on_value), std::move(on_end));
}

}  // namespace server::plugins
