#pragma once
// The application base and the command-line options.
//
// A program's start: options register themselves at static initialisation (each held by an
// accessor function), the entry point calls parse_command_line with its arguments, then
// constructs its one application object (which applies the logging options) and calls run.
//
//   kavrone::application::option& port_option() {
//     static kavrone::application::option option("--port", 1);
//     return option;
//   }
//
// Options have no lock: they are filled on the main thread before the run loop starts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/error.h"

namespace kavrone {

class application {
public:
  class option {
  public:
    using registry_t = std::unordered_map<std::string, option*>;

    // `name` is the whole text of the option, "--" included; `number_of_arguments` values
    // must follow it (0 for a switch). Registers the option under its name.
    option(std::string name, int number_of_arguments);
    ~option();
    option(const option&) = delete;
    option& operator=(const option&) = delete;

    const std::string& name() const noexcept { return name_; }
    std::size_t number_of_arguments() const noexcept { return number_of_arguments_; }
    bool is_set() const noexcept { return is_set_; }
    const std::vector<std::string>& values() const noexcept { return values_; }

    // Value i, or an empty text when there is none.
    const std::string& string_at_index(std::size_t i) const noexcept;
    // Value i read as a signed decimal integer the way std::stoi reads it (leading blanks
    // skipped, reading stops at the first non-digit), 0 when there is no value i. Throws
    // std::invalid_argument for a value without digits and std::out_of_range for one outside
    // the 32-bit range.
    int int_at_index(std::size_t i) const;

    // Appends a value; false, appending nothing, when the option already holds all it takes.
    bool add_value(std::string value);

    // Every option constructed so far, by name. The map does not own them.
    static registry_t& registry();

  private:
    friend class application;
    void reset() noexcept;

    std::string name_;
    bool is_set_ = false;
    std::size_t number_of_arguments_;
    std::vector<std::string> values_;
  };

  using completion_t = std::function<void(error_t)>;

  // Initialises the log facility under `name`, makes this the shared application and applies
  // the logging options. A --log-level or --log-throttle value that is not a 32-bit decimal
  // number ends the process with a usage message and exit status 2.
  explicit application(std::string name);
  virtual ~application();
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  // The program's main routine.
  virtual void run(completion_t completion) = 0;

  const std::string& name() const noexcept { return name_; }

  // The one application object; null before it is constructed and after it is destroyed.
  static inline application* shared = nullptr;

  // Resets every registered option, then fills them from the arguments (the program path in
  // position 0 is skipped like any word that follows no option). Returns false after the first
  // problem, which is logged; the marker options are applied either way.
  static bool parse_command_line(int argc, const char* const* argv);

  static option& log_level_option();
  static option& log_markers_option();
  static option& unset_log_markers_option();
  static option& log_throttle_option();

private:
  std::string name_;
};

}  // namespace kavrone
