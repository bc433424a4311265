// Provider services: one per provider definition, made to match agent.conf and the built-in
// options on each set-up run, and the commands of those definitions.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;

bool is_directory_type(const dns::dname& type) { return type == agent::directory_provider_type(); }

// The configuration: agent.conf's object, or an empty object after saying why.
kavrone::any read_configuration(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KLOG_ERROR("% is not a regular file", path);
    return kavrone::any::object();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    KLOG_ERROR("cannot open %", path);
    return kavrone::any::object();
  }
  std::ostringstream text;
  text << in.rdbuf();
  kavrone::any parsed = kavrone::json::inflate(text.str());
  if (!parsed.is_object()) {
    KLOG_ERROR("% does not contain valid JSON formatted text: %", path, text.str());
    return kavrone::any::object();
  }
  return parsed;
}

// Whether two definitions run the same commands: they are compared as the agent reads them,
// since a record that went through the master's JSON may differ in form but not in meaning.
bool same_definition(const kavrone::any& a, const kavrone::any& b, bool directory) {
  if (directory) return plugins::directory_plugin::from_any(a) == plugins::directory_plugin::from_any(b);
  return plugins::print_plugin::from_any(a) == plugins::print_plugin::from_any(b);
}

}  // namespace

agent::promise_t agent::setup_plugins() {
  KLOG_CAT(markers::agent, "setting up configuration at %", configuration_file_);
  const kavrone::any configuration = read_configuration(configuration_file_);
  const kavrone::any& section = configuration["plugins"];
  kavrone::any directory = section.is_object() ? section["directory"] : kavrone::any();
  kavrone::any print = section.is_object() ? section["print"] : kavrone::any();
  return setup_directory_plugins(std::move(directory)).then([this, print = std::move(print)](error_t&&) mutable {
    return setup_print_plugins(std::move(print));
  });
}

agent::promise_t agent::setup_directory_plugins(kavrone::any definitions) {
  if (!definitions.is_array()) definitions = kavrone::any::array();
  if (directory_provider_option().is_set())
    definitions.push_back(plugins::directory_plugin::system(helper::instance().program().string()).to_any());
  return setup_plugins(definitions, directory_provider_type());
}

agent::promise_t agent::setup_print_plugins(kavrone::any definitions) {
  if (!definitions.is_array()) definitions = kavrone::any::array();
  if (print_provider_option().is_set())
    definitions.push_back(plugins::print_plugin::system(helper::instance().program().string()).to_any());
  return setup_plugins(definitions, print_provider_type());
}

const std::vector<kavrone::any>& agent::own_definitions(const dns::dname& type) const {
  return is_directory_type(type) ? own_directory_definitions_ : own_print_definitions_;
}

agent::promise_t agent::setup_plugins(const kavrone::any& definitions, const dns::dname& type) {
  const std::string type_name = type.to_string(true);
  const kavrone::machine& machine = kavrone::machine::self();
  std::vector<kavrone::any> held;
  if (definitions.is_array())
    for (std::size_t i = 0; i < definitions.size(); ++i) held.push_back(definitions[i]);
  // What this run reads is what the agent runs from now on.
  (is_directory_type(type) ? own_directory_definitions_ : own_print_definitions_) = held;

  std::vector<olvane::service> remaining;
  olvane::service::for_each_of_type_on_machine(type, machine,
                                               [&remaining](const olvane::service& s) { remaining.push_back(s); });
  const olvane::host host = own_host();
  std::vector<promise_t> steps;
  for (const kavrone::any& definition : held) {
    const std::string name = plugins::text_of(definition["name"]);
    const std::string service_name = name + "@" + machine.display_name();
    const std::uint16_t priority = static_cast<std::uint16_t>(
        name == plugins::system_name ? default_internal_plugin_priority : default_external_plugin_priority);
    KLOG_CAT(markers::agent, "looking for %.%...", service_name, type_name);
    auto match = remaining.begin();
    for (; match != remaining.end(); ++match) {
      const kavrone::any& plugin = (*match)["plugin"];
      if (plugin.is_object() && plugin["name"].is_string() && plugin["name"].to_string() == name) break;
    }
    olvane::service s;
    if (match != remaining.end()) {
      s = *match;
      remaining.erase(match);
      KLOG_CAT(markers::agent, "found %.%", s.name, type_name);
    } else {
      KLOG_CAT(markers::agent, "%.% does not exist on %", service_name, type_name, machine.name());
      s = olvane::service(service_name, type, port());
    }
    if (s.priority != priority) {
      s.priority = priority;
      s.changed = true;
    }
    if (s.weight != 0) {
      s.weight = 0;
      s.changed = true;
    }
    if (!(s["plugin"] == definition)) {
      s["plugin"] = definition;
      s.changed = true;
    }
    steps.push_back(s.oid != 0 ? update_service(std::move(s), host) : create_service(std::move(s), host));
  }
  for (const olvane::service& gone : remaining) steps.push_back(delete_unwanted(gone));
  return agent_fields::all_ok(std::move(steps));
}

agent::promise_t agent::delete_unwanted(const olvane::service& s) {
  promise_t step;
  KLOG_CAT(markers::agent, "deleting %.%...", s.name, s.type.to_string(true));
  delete_object(s.to_any(), [step](error_t status) mutable {
    if (status == error_t::ok || status == error_t::not_exist) {
      step.resolve(error_t::ok);
    } else {
      step.reject(kavrone::make_error_code(status));
    }
  });
  return step;
}

const kavrone::any* agent::own_definition(const dns::dname& type, const kavrone::any& plugin) const {
  const bool directory = is_directory_type(type);
  // The agent's own copy is what runs: a row only says which of its definitions.
  if (directory || type == print_provider_type()) {
    for (const kavrone::any& held : own_definitions(type))
      if (same_definition(plugin, held, directory)) return &held;
  }
  // Anyone who can write a service row could otherwise name a program for this agent to run
  // as root.
  KLOG_ERROR("plugin % is not this agent's own", plugins::text_of(plugin["name"]));
  return nullptr;
}

void agent::run_plugin_command(const olvane::service& provider, const std::string& command,
                               const std::vector<std::string>& arguments, helper::input_source input,
                               helper::value_callback on_value, helper::end_callback on_end) {
  const kavrone::any& plugin = provider["plugin"];
  const bool directory = is_directory_type(provider.type);
  const kavrone::any* own = own_definition(provider.type, plugin);
  if (!own) {
    on_end(static_cast<std::int32_t>(error_t::permission_denied));
    return;
  }
  plugins::command c;
  std::string working_directory;
  if (directory) {
    const auto d = plugins::directory_plugin::from_any(*own);
    if (const plugins::command* found = d.find(command)) c = *found;
    working_directory = d.working_directory;
  } else {
    const auto p = plugins::print_plugin::from_any(*own);
    if (const plugins::command* found = p.find(command)) c = *found;
    working_directory = p.working_directory;
  }
  plugins::launch(c, working_directory, arguments, std::move(input), std::move(on_value), std::move(on_end));
}

}  // namespace server
