// The account tasks on Linux: accounts and groups from NSS (getpwnam_r, getpwent,
// getgrouplist, getgrgid_r, getgrent), passwords checked by PAM under the service "olvaned"
// (PAM's "other" when the machine has no /etc/pam.d/olvaned). A name with a domain
// ("anna@corp", "CORP\anna") is the NSS and PAM name "anna@corp", as SSSD and winbind take
// it; "." is the local machine, whose accounts go by their bare name.

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "../app.h"
#include "../tasks.h"
#include "kavrone/log.h"
#include "libolvane/vocabulary.h"

namespace olvane {

namespace {

constexpr const char* pam_service = "olvaned";
// The uids of people's accounts on Debian: below are the system's, above the containers'.
constexpr uid_t first_person_uid = 1000;
constexpr uid_t last_person_uid = 60000;

struct account {
  std::string name;
  std::string display_name;
  uid_t uid = 0;
  gid_t gid = 0;
};

account account_of(const struct passwd& pw) {
  account a;
  a.name = pw.pw_name ? pw.pw_name : "";
  const std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // The full name is the first field of the GECOS text.
  a.display_name = gecos.substr(0, gecos.find(','));
  if (a.display_name.empty()) a.display_name = a.name;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  return a;
}

// The account NSS knows as `name`; none, without a line, for a name it does not know.
std::optional<account> find_account(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      KLOG_ERROR("getpwnam_r() failed for '%' (%)", name, std::strerror(rc));
      return std::nullopt;
    }
    if (!found) return std::nullopt;
    return account_of(pw);
  }
}

// The names of the account's groups, its primary group first, each once.
std::vector<std::string> groups_of(const std::string& name, gid_t primary) {
  std::vector<gid_t> ids(32);
  for (;;) {
    int count = static_cast<int>(ids.size());
    if (::getgrouplist(name.c_str(), primary, ids.data(), &count) >= 0) {
      ids.resize(static_cast<std::size_t>(count));
      break;
    }
    if (count <= static_cast<int>(ids.size()) || count > 65536) {
      KLOG_ERROR("getgrouplist() failed for '%'", name);
      ids.assign(1, primary);
      break;
    }
    ids.resize(static_cast<std::size_t>(count));
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (const gid_t id : ids) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = 0;
    while ((rc = ::getgrgid_r(id, &gr, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
      buffer.resize(buffer.size() * 2);
    if (rc != 0) {
      KLOG_ERROR("getgrgid_r() failed for group % (%)", id, std::strerror(rc));
      continue;
    }
    // A group id without a name has nothing to show as a tag.
    if (!found || !gr.gr_name) continue;
    if (seen.insert(gr.gr_name).second) names.emplace_back(gr.gr_name);
  }
  return names;
}

// /etc/machine-id: what makes two machines' uid 1000 two users.
const std::string& machine_id() {
  static const std::string id = [] {
    std::ifstream in("/etc/machine-id");
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.pop_back();
    return text;
  }();
  return id;
}

// The user record of `a`, shown under `name` and `domain` (empty for the local machine).
std::optional<user> user_of(const account& a, const std::string& name, const std::string& domain) {
  if (machine_id().empty()) {
    KLOG_ERROR("no machine id in /etc/machine-id: the user '%' has no guid", name);
    return std::nullopt;
  }
  user u("System", domain, name, a.display_name,
         "unix:" + machine_id() + ":" + std::to_string(static_cast<unsigned long>(a.uid)));
  u.tags = tag_vocabulary::instance().from_any(kavrone::any(groups_of(a.name, a.gid)));
  return u;
}

std::string nss_name(const std::string& name, const std::string& domain) {
  return domain == "." || domain.empty() ? name : name + "@" + domain;
}

// The name for log lines: the domain after "@" unless it is "." (or empty).
std::string logon_name(const std::string& name, const std::string& domain) {
  return domain.size() > 1 ? name + "@" + domain : name;
}

void wipe(char* text) noexcept {
  if (!text) return;
  volatile char* bytes = text;
  for (std::size_t i = 0; bytes[i] != 0; ++i) bytes[i] = 0;
}

// Answers only the prompts that ask for a secret without echo, with the password; a prompt
// that wants shown input (a user name, a new password's confirmation on some stacks) ends the
// conversation, so that the password never goes where it was not asked for.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const std::string& password = *static_cast<const std::string*>(data);
  auto* answers = static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const struct pam_message& m = *messages[i];
    switch (m.msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answers[i].resp = ::strdup(password.c_str());
        if (answers[i].resp) break;
        [[fallthrough]];
      case PAM_PROMPT_ECHO_ON:
      default:
        if (m.msg_style == PAM_PROMPT_ECHO_ON) KLOG_WARNING("PAM asked for shown input: not answered");
        for (int j = 0; j < count; ++j) {
          wipe(answers[j].resp);
          std::free(answers[j].resp);
        }
        std::free(answers);
        return PAM_CONV_ERR;
      case PAM_ERROR_MSG:
        KLOG_WARNING("PAM: %", m.msg ? m.msg : "");
        break;
      case PAM_TEXT_INFO:
        KLOG_INFO("PAM: %", m.msg ? m.msg : "");
        break;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// The PAM functions the password check calls. Only that task needs PAM, so the program does
// not link it (with the libraries behind it, libaudit and libcap-ng, it would be loaded and
// bound at every start): the first check opens it.
struct pam_library {
  decltype(&::pam_start) start;
  decltype(&::pam_authenticate) authenticate;
  decltype(&::pam_acct_mgmt) acct_mgmt;
  decltype(&::pam_end) end;
  decltype(&::pam_strerror) strerror;
};

// Null, after an ERROR line, when PAM or one of its functions is missing.
const pam_library* pam() {
  static const pam_library* const opened = []() -> const pam_library* {
    constexpr const char* name = "libpam.so.0";
    // Into the global scope, and the functions looked up there as a linked library's would
    // be bound: a PAM preloaded ahead of it (the test doubles) is the one called.
    if (!::dlopen(name, RTLD_NOW | RTLD_GLOBAL)) {
      const char* why = ::dlerror();
      KLOG_ERROR("cannot load %: %", name, why ? why : "unknown error");
      return nullptr;
    }
    auto find = [](const char* function, auto& into) {
      into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(::dlsym(RTLD_DEFAULT, function));
      if (!into) KLOG_ERROR("PAM has no function %", function);
      return into != nullptr;
    };
    static pam_library functions{};
    const bool found = find("pam_start", functions.start) && find("pam_authenticate", functions.authenticate) &&
                       find("pam_acct_mgmt", functions.acct_mgmt) && find("pam_end", functions.end) &&
                       find("pam_strerror", functions.strerror);
    return found ? &functions : nullptr;
  }();
  return opened;
}

// pam_authenticate (a missing password refused by PAM too), then pam_acct_mgmt, so that
// expired and locked accounts are refused like wrong passwords. An ERROR line names the
// failed call.
bool pam_check(const std::string& pam_user, const std::string& log_name, const std::string& password) {
  const pam_library* const p = pam();
  if (!p) return false;
  const struct pam_conv conversation {converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  int rc = p->start(pam_service, pam_user.c_str(), &conversation, &handle);
  if (rc != PAM_SUCCESS) {
    KLOG_ERROR("pam_start() failed for '%' (%)", log_name, p->strerror(handle, rc));
    if (handle) p->end(handle, rc);
    return false;
  }
  rc = p->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) {
    KLOG_ERROR("pam_authenticate() failed for '%' (%)", log_name, p->strerror(handle, rc));
  } else {
    rc = p->acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) KLOG_ERROR("pam_acct_mgmt() failed for '%' (%)", log_name, p->strerror(handle, rc));
  }
  p->end(handle, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace

void lookup_users_linux::run(reply_t reply) {
  kavrone::any users = kavrone::any::array();
  ::setpwent();
  errno = 0;
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_uid < first_person_uid || pw->pw_uid > last_person_uid) continue;
    const account a = account_of(*pw);
    if (auto u = user_of(a, a.name, std::string())) users.push_back(u->to_any());
  }
  ::endpwent();
  write_result(users);
  reply(kavrone::error_t::ok);
}

void lookup_groups_linux::run(reply_t reply) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  ::setgrent();
  while (const struct group* gr = ::getgrent()) {
    if (gr->gr_name && seen.insert(gr->gr_name).second) names.emplace_back(gr->gr_name);
  }
  ::endgrent();
  write_result(kavrone::any(names));
  reply(kavrone::error_t::ok);
}

void lookup_user_linux::run(reply_t reply) {
  // The candidate domains are for logons: a look-up names the account as it was given.
  if (const auto a = find_account(name().user_name)) {
    if (const auto u = user_of(*a, a->name, std::string())) write_object(*u);
  } else {
    KLOG_INFO("no account named '%'", name().user_name);
  }
  reply(kavrone::error_t::ok);
}

void authenticate_user_linux::run(reply_t reply) {
  app* application = app::current();
  std::string password = application ? application->password() : std::string();
  auto done = [&](kavrone::error_t status) {
    if (!password.empty()) {
      volatile char* bytes = password.data();
      for (std::size_t i = 0; i < password.size(); ++i) bytes[i] = 0;
    }
    if (application) application->wipe_password();
    reply(status);
  };
  const std::string& user_name = name().user_name;
  // PAM stacks that allow empty passwords (nullok) would let anyone in with an empty one.
  if (password.empty()) {
    KLOG_ERROR("an empty password is refused for '%'", user_name);
    done(kavrone::error_t::authentication_failed);
    return;
  }
  for (const std::string& domain : name().domains) {
    const std::string pam_user = nss_name(user_name, domain);
    const std::string log_name = logon_name(user_name, domain);
    const auto a = find_account(pam_user);
    if (!a) {
      KLOG_ERROR("getpwnam_r() knows no account '%'", log_name);
      continue;
    }
    if (!pam_check(pam_user, log_name, password)) continue;
    const std::string reported = domain == "." ? std::string() : domain;
    if (const auto u = user_of(*a, reported.empty() ? a->name : user_name, reported)) write_object(*u);
    done(kavrone::error_t::ok);
    return;
  }
  done(kavrone::error_t::authentication_failed);
}

}  // namespace olvane
