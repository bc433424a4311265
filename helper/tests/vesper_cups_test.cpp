// The catch-all queue on a cupsd of the test's own (lookup_support.h): installed and removed
// twice without harm, its jobs handed to a stand-in of the agent's hold-job endpoint on
// 127.0.0.1:9631, and the installation refused where it would be unsafe or cupsd says no.

#include <cups/cups.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "lookup_support.h"

namespace {

using lookup_test::cups_system;
using lookup_test::eventually;
using lookup_test::read_file;

constexpr const char* api_key = "dmVzcGVyLXRlc3Qta2V5";

// The agent's hold-job endpoint: records each request as a JSON line, with the mode and
// content of the file it names, then takes the file (200) or refuses the job (401) as the
// agent does for a wrong key; "mallory" stands for a request the agent refuses.
constexpr const char* standin = R"(
import http.server, json, os, sys
log, key = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        path = body.get('path', '')
        st = os.stat(path)
        record = dict(body, path_line=self.path, key=self.headers.get('API-Key'), mode=oct(st.st_mode & 0o777),
                      content=open(path, 'rb').read().decode('latin-1'))
        ok = self.headers.get('API-Key') == key and body.get('user') != 'mallory'
        if ok:
            os.unlink(path)
        with open(log, 'a') as f:
            f.write(json.dumps(record) + '\n')
        self.send_response(200 if ok else 401)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', 9631), H).serve_forever()
)";

class vesper_cups : public cups_system {
protected:
  std::string files_extra() const override { return std::string("SetEnv OLVANE_API_KEY ") + api_key + "\n"; }

  std::string backend() const { return serverbin_ + "/backend/olvane"; }

  bool queue_exists() const { return cups_test::run({"lpstat", "-h", cups_->socket(), "-p", "Vesper_Queue"}); }

  int queue_count() const {
    const std::string all = lookup_test::output_of({"lpstat", "-h", cups_->socket(), "-v"});
    return helper_test::count_of(all, "Vesper_Queue");
  }

  // The state of job `id` once it has ended (7 cancelled, 8 aborted, 9 completed); 0 when it
  // does not end within the bound.
  int final_state(int id) const {
    int state = 0;
    eventually([&] {
      cups_job_t* jobs = nullptr;
      const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Vesper_Queue", 0, CUPS_WHICHJOBS_ALL);
      for (int i = 0; i < n; ++i)
        if (jobs[i].id == id && jobs[i].state >= IPP_JSTATE_CANCELED) state = jobs[i].state;
      cupsFreeJobs(n, jobs);
      return state != 0;
    });
    return state;
  }

  std::set<std::string> spooled() const {
    std::set<std::string> names;
    if (DIR* d = ::opendir((cups_->folder() + "/tmp").c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).starts_with("olvane-job-")) names.insert(e->d_name);
      ::closedir(d);
    }
    return names;
  }
};

TEST_F(vesper_cups, installs_hands_jobs_to_the_agent_and_removes) {
  for (int round = 0; round < 2; ++round) {
    const auto r = helper_test::run({"--install-vesper-queue", "x", ""}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(queue_count(), 1);
  const std::string shown = lookup_test::output_of({"lpstat", "-h", cups_->socket(), "-l", "-p", "Vesper_Queue"});
  EXPECT_NE(shown.find("Vesper Queue"), std::string::npos) << shown;
  EXPECT_NE(lookup_test::output_of({"lpstat", "-h", cups_->socket(), "-v", "Vesper_Queue"}).find("olvane:/OLVANE1"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(backend().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  const std::string folder = cups_->folder();
  lookup_test::temp_script script(folder + "/standin.py", standin);
  const std::string log = folder + "/holds.jsonl";
  lookup_test::child_process agent({"python3", script.path, log, api_key}, folder + "/log/standin");
  ASSERT_TRUE(eventually([] { return lookup_test::port_open(9631); })) << read_file(folder + "/log/standin");

  const std::string document = folder + "/f.pdf";
  std::ofstream(document) << "%PDF-1.4 olvane test document\n%%EOF\n";
  ASSERT_TRUE(cups_test::run({"lp", "-h", cups_->socket(), "-d", "Vesper_Queue", "-t", "Quarterly \"report\"", document}));
  EXPECT_EQ(final_state(1), IPP_JSTATE_COMPLETED) << read_file(folder + "/log/error_log");
  ASSERT_TRUE(cups_test::run({"lp", "-h", cups_->socket(), "-U", "mallory", "-d", "Vesper_Queue", document}));
  EXPECT_EQ(final_state(2), IPP_JSTATE_CANCELED) << read_file(folder + "/log/error_log");

  std::vector<kavrone::any> holds;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) holds.push_back(kavrone::json::inflate(line));
  ASSERT_EQ(holds.size(), 2u) << read_file(log);
  EXPECT_EQ(holds[0]["path_line"].to_string(), "/hold-job");
  EXPECT_EQ(holds[0]["key"].to_string(), api_key);
  EXPECT_EQ(holds[0]["user"].to_string(), "root");
  EXPECT_EQ(holds[0]["name"].to_string(), "Quarterly \"report\"");
  EXPECT_EQ(holds[0]["mode"].to_string(), "0o600");
  EXPECT_EQ(holds[0]["content"].to_string(), read_file(document));
  EXPECT_EQ(holds[1]["user"].to_string(), "mallory");
  // The refused job's file is gone as well as the taken one.
  EXPECT_TRUE(spooled().empty());

  for (int round = 0; round < 2; ++round) {
    const auto r = helper_test::run({"--remove-vesper-queue"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(queue_exists());
    EXPECT_NE(::access(backend().c_str(), F_OK), 0);
  }
  // Still the same scheduler: nothing restarted it.
  EXPECT_TRUE(cups_test::run({"lpstat", "-h", cups_->socket(), "-r"}));
}

TEST_F(vesper_cups, refuses_a_backend_others_could_change_and_a_queue_cupsd_refuses) {
  // A copy of the helper beside a backend that its group may write.
  const std::string folder = cups_->folder() + "/unsafe";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(cups_test::run({"cp", OLVANED_HELPER_PATH, folder + "/olvaned_helper"}));
  ASSERT_TRUE(cups_test::run({"cp", lookup_test::backend_path(), folder + "/olvane"}));
  ::chmod((folder + "/olvane").c_str(), 0775);
  std::vector<std::string> args = {folder + "/olvaned_helper", "--install-vesper-queue", "x", ""};
  helper_test::started s = helper_test::start(args, env());
  ::close(s.input);
  s.input = -1;
  helper_test::result r = helper_test::finish(s);
  helper_test::close_all(s);
  r.status = helper_test::reap(s.pid);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("unable to copy " + folder + "/olvane to " + backend()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unable to install monitor"), std::string::npos) << r.err;
  EXPECT_NE(::access(backend().c_str(), F_OK), 0);
  EXPECT_FALSE(queue_exists());

  // A PPD that cupsd does not take.
  const std::string ppd = cups_->folder() + "/broken.ppd";
  std::ofstream(ppd) << "this is no PPD\n";
  const auto refused = helper_test::run({"--install-vesper-queue", "x", ppd}, env());
  EXPECT_EQ(refused.status, 255) << refused.err;
  EXPECT_NE(refused.err.find("unable to install printer"), std::string::npos) << refused.err;
  EXPECT_FALSE(queue_exists());
}

}  // namespace
