#pragma once
// Provider definitions: for each operation of a directory or print provider, the program to
// start and its leading arguments. A definition travels as the `plugin` property of its
// provider service, so reading is tolerant (any JSON gives a definition) and writing always
// writes every key.
//
//   auto d = server::plugins::directory_plugin::from_any(service["plugin"]);
//   server::plugins::launch(d.lookup_users, d.working_directory, {}, nullptr, on_value, on_end);

#include <string>
#include <vector>

#include "helper/helper.h"
#include "kavrone/any.h"

namespace server::plugins {

// A program and its leading arguments; an empty path means the provider lacks the operation.
struct command {
  std::string path;
  std::vector<std::string> args;

  bool empty() const noexcept { return path.empty(); }
  static command from_any(const kavrone::any& value);
  kavrone::any to_any() const;
  friend bool operator==(const command&, const command&) = default;
};

// The text form a definition's fields take: a string as it is, a boolean "true"/"false", an
// integer in decimal, a real with six decimals ("1.500000"); null, arrays and objects "".
std::string text_of(const kavrone::any& value);

struct directory_plugin {
  std::string name;
  std::string working_directory;
  command create_user;
  command delete_user;
  command lookup_users;
  command lookup_groups;
  command lookup_user_by_name;
  command authenticate_user;
  command authenticate_user_with_address;
  command authenticate_user_with_pin;

  static directory_plugin from_any(const kavrone::any& value);
  kavrone::any to_any() const;
  // The command of the operation named as its JSON key; null for another name.
  const command* find(const std::string& operation) const;
  // The built-in "System" definition: the helper program's system directory tasks.
  static directory_plugin system(const std::string& helper_program);
  friend bool operator==(const directory_plugin&, const directory_plugin&) = default;
};

struct print_plugin {
  std::string name;
  std::string working_directory;
  command lookup_printers;
  command lookup_printer;
  command start_job;
  command cancel_job;

  static print_plugin from_any(const kavrone::any& value);
  kavrone::any to_any() const;
  const command* find(const std::string& operation) const;
  // The built-in "System" definition: the helper program's printer and job tasks.
  static print_plugin system(const std::string& helper_program);
  friend bool operator==(const print_plugin&, const print_plugin&) = default;
};

// The name of the built-in definitions.
inline constexpr const char* system_name = "System";

// Whether a command's program is one this platform cannot run (PowerShell).
bool is_unsupported_program(const std::string& path);

// Starts the command through the launcher: its path by argument vector, its args, then
// `arguments`, in the definition's working directory. on_end runs exactly once: with the
// child's status, or with -32016 (no such command) when the path is empty and nothing starts,
// or -32014 for a program this platform does not run.
void launch(const command& c, const std::string& working_directory, const std::vector<std::string>& arguments,
            helper::input_source input, helper::value_callback on_value, helper::end_callback on_end);

}  // namespace server::plugins
